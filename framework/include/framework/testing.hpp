#pragma once
// For tests that need a display: the first call re-runs the whole test process under scripts/with-xvfb (its own
// X server and session bus, removed when the process ends), with the same arguments. Under with-xvfb it returns
// at once. Call it first thing in every test that opens a window.
namespace framework::testing {

void ensure_display();

}  // namespace framework::testing
