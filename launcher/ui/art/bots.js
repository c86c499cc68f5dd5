// Placement of each robot picture on the stage: x from the robot's centre and y from the window's top, in CSS px;
// w, h the body picture and head the head rectangle in file pixels; the head sheet has cols tiles a row.
'use strict';

const ZL_BOT_K = 1.5;

const ZL_BOTS = {
  null: {x: -146.0, y: 110.0, w: 610, h: 885, head: {x: 129, y: 14, w: 169, h: 214}, cols: 6, looks: 17},
  prism: {x: -344.67, y: 88.67, w: 880, h: 917, head: {x: 380, y: 14, w: 273, h: 261}, cols: 6, looks: 17},
  relay: {x: -345.33, y: 97.33, w: 955, h: 904, head: {x: 374, y: 12, w: 289, h: 294}, cols: 6, looks: 17},
  ninja: {x: -166.0, y: 99.33, w: 518, h: 901, head: {x: 67, y: 13, w: 345, h: 199}, cols: 6, looks: 17},
  apex: {x: -375.33, y: 91.33, w: 951, h: 913, head: {x: 473, y: 13, w: 180, h: 189}, cols: 6, looks: 17},
  winter: {x: -375.33, y: 91.33, w: 951, h: 913, head: {x: 473, y: 13, w: 180, h: 189}, cols: 6, looks: 17},
  signal: {x: -146.0, y: 110.0, w: 610, h: 885, head: {x: 129, y: 14, w: 169, h: 214}, cols: 6, looks: 17},
};
