// The floor for the program's idle memory: a bare WebKitGTK program with three hidden views sharing one web
// process, each loading a small page, and nothing else. After the given idle seconds (default 20) it prints the
// PSS and the private memory (Private_Clean + Private_Dirty) of itself and every process below it, in MiB, the
// whole and then each process, and ends. With --ready it ends as soon as the three pages have loaded instead, the
// floor for the program's start.
//
//   scripts/with-xvfb build/bench/bare_webkit [seconds | --ready]
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static long field_kib(const char* file, const char* key) {
    FILE* f = fopen(file, "r");
    if (f == NULL) return 0;
    char line[256];
    long total = 0;
    const size_t n = strlen(key);
    while (fgets(line, sizeof line, f) != NULL)
        if (strncmp(line, key, n) == 0) total += strtol(line + n, NULL, 10);
    fclose(f);
    return total;
}

static int parent_of(int pid) {
    char path[64], text[512];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (f == NULL) return -1;
    size_t got = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[got] = '\0';
    char* close = strrchr(text, ')');
    int ppid = -1;
    if (close != NULL) sscanf(close + 2, "%*c %d", &ppid);
    return ppid;
}

// Sums a field of smaps_rollup over this process and its descendants.
static void report(void) {
    int family[256] = {getpid()};
    int count = 1;
    for (int i = 0; i < count; ++i) {
        DIR* proc = opendir("/proc");
        struct dirent* e;
        while (proc != NULL && (e = readdir(proc)) != NULL && count < 256) {
            int pid = atoi(e->d_name);
            if (pid > 0 && parent_of(pid) == family[i]) family[count++] = pid;
        }
        if (proc != NULL) closedir(proc);
    }
    long pss = 0, private_kib = 0, each_pss[256], each_private[256], each_dirty[256];
    for (int i = 0; i < count; ++i) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/smaps_rollup", family[i]);
        each_pss[i] = field_kib(path, "Pss:");
        each_dirty[i] = field_kib(path, "Private_Dirty:");
        each_private[i] = field_kib(path, "Private_Clean:") + each_dirty[i];
        pss += each_pss[i];
        private_kib += each_private[i];
    }
    printf("processes %d pss_MiB %.1f private_MiB %.1f\n", count, pss / 1024.0, private_kib / 1024.0);
    for (int i = 0; i < count; ++i) {
        char path[64], name[64] = "?";
        snprintf(path, sizeof path, "/proc/%d/comm", family[i]);
        FILE* f = fopen(path, "r");
        if (f != NULL) {
            if (fgets(name, sizeof name, f) != NULL) name[strcspn(name, "\n")] = '\0';
            fclose(f);
        }
        printf("  %-22s pss_MiB %6.1f private_MiB %6.1f dirty_MiB %6.1f\n", name, each_pss[i] / 1024.0,
               each_private[i] / 1024.0, each_dirty[i] / 1024.0);
    }
    fflush(stdout);
}

static gboolean done(gpointer data) {
    (void)data;
    report();
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

static int loaded = 0;

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    if (event == WEBKIT_LOAD_FINISHED && ++loaded == 3) gtk_main_quit();
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const gboolean until_ready = argc > 1 && strcmp(argv[1], "--ready") == 0;
    const int seconds = argc > 1 && !until_ready ? atoi(argv[1]) : 20;
    WebKitWebContext* context = webkit_web_context_new();
    WebKitWebView* first = NULL;
    for (int i = 0; i < 3; ++i) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* view = first == NULL ? webkit_web_view_new_with_context(context)
                                        : webkit_web_view_new_with_related_view(first);
        if (first == NULL) first = WEBKIT_WEB_VIEW(view);
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        gtk_container_add(GTK_CONTAINER(window), view);
        gtk_widget_realize(window);
        gtk_widget_show(view);
        if (until_ready) g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body><p>bare</p></body></html>", NULL);
    }
    if (!until_ready) g_timeout_add_seconds(seconds, done, NULL);
    gtk_main();
    return 0;
}
