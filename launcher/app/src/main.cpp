// cindervox-launcher: start-up, then the window and its event loop until the player closes it.

#include "program.hpp"

int main(int argc, char** argv) { return cv::shell::run_launcher(argc, argv); }
