#pragma once

namespace tavlo::app {

// The whole start-up; hands control to the event loop and returns the exit status once the last
// window is gone. Start-up failures end the process with status 101.
int run();

}  // namespace tavlo::app
