#pragma once
// Inside the framework: who turns the main thread's event loop says so for as long as it does.

namespace framework {

struct LoopTurning {
    LoopTurning();
    ~LoopTurning();
    LoopTurning(const LoopTurning&) = delete;
    LoopTurning& operator=(const LoopTurning&) = delete;
};

}  // namespace framework
