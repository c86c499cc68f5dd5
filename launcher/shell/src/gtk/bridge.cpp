#include "bridge.hpp"

namespace cv::shell {

// Calls travel as JSON text and answers come back as JSON text, so no value is converted twice; a refusal
// rejects with the command's short error code. Events arrive through deliver(), called by the shell.
std::string_view bridge_script() {
  return R"js((() => {
  'use strict';
  const post = window.webkit.messageHandlers.cvShell;
  const call = (command, args) =>
    post.postMessage(JSON.stringify({ command, args: args === undefined ? {} : args })).then(
      (answer) => JSON.parse(answer),
      (error) => { throw (error && error.message !== undefined) ? error.message : String(error); });
  const listeners = new Map();
  const listen = (event, handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (payload) => handler({ event, payload });
    listeners.get(event).add(entry);
    return Promise.resolve(() => { listeners.get(event).delete(entry); });
  };
  const deliver = (event, payloadText) => {
    const handlers = listeners.get(event);
    if (!handlers) return;
    const payload = JSON.parse(payloadText);
    for (const handler of [...handlers]) {
      try { handler(payload); } catch (e) { console.error(e); }
    }
  };
  const shell = Object.freeze({
    invoke: call,
    listen,
    window: Object.freeze({
      minimize: () => call('window.minimize'),
      close: () => call('window.close'),
      startDragging: () => call('window.start_dragging'),
    }),
  });
  Object.defineProperty(window, 'cvShell', { value: shell, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, '__cvShellDeliver', { value: deliver, enumerable: false, configurable: false, writable: false });
})();
)js";
}

}  // namespace cv::shell
