// An indicator library whose every indicator fails to be made, as a library that cannot reach its resources
// does: the tray's build fails on the main thread, after add_icon has answered.
#include <cstddef>

extern "C" {
void* app_indicator_new(const char*, const char*, int) { return nullptr; }
void app_indicator_set_status(void*, int) {}
void app_indicator_set_menu(void*, void*) {}
void app_indicator_set_icon_full(void*, const char*, const char*) {}
void app_indicator_set_icon_theme_path(void*, const char*) {}
void app_indicator_set_title(void*, const char*) {}
void app_indicator_set_label(void*, const char*, const char*) {}
}
