#pragma once
// Dialogs of the toolkit (the file choosers of the pages, the folder picker) sized to the screen they open on.

namespace framework {

// From the call on, every dialog that is shown is made to fit the work area of the monitor it opens on: a file
// chooser remembers or computes a size of its own, which on a small screen puts its buttons out of reach. Main
// thread, after the toolkit is initialised; calling it again changes nothing.
void fit_dialogs_to_screen();

}  // namespace framework
