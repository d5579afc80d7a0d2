// A GTK window with a password entry (accessibility role "password text") over a white page, for
// the password-blackout tests: the toolkit most Linux login and settings dialogs use. GTK is
// loaded at run time (the runtime library is there wherever a desktop is; its headers need not
// be). Once shown it prints "field=X,Y,W,H" (the entry's global frame in pixels) and "window=ID",
// as the Qt secure-field program does.
//   recording_gtk_password_field [--notebook] [--late SECONDS]
// --notebook puts the entry on the second page of a notebook (the page shown) inside a scrolled
// window, as settings dialogs do; --late shows it as a plain text entry that becomes a password
// entry SECONDS after it is shown (a form that turns a field into a password field), and prints
// "password" then.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

template <typename F>
F symbol(void* library, const char* name) {
    void* found = dlsym(library, name);
    if (!found) {
        std::fprintf(stderr, "gtk-password-field: %s is missing\n", name);
        std::exit(1);
    }
    return reinterpret_cast<F>(found);
}

void* gtk = nullptr;
void* gdk = nullptr;
void* entry = nullptr;
void* window = nullptr;
int lateMs = 0;

int turnIntoPassword(void*) {
    symbol<void (*)(void*, int)>(gtk, "gtk_entry_set_visibility")(entry, 0);
    std::printf("password\n");
    std::fflush(stdout);
    return 0;
}

int printPlace(void*) {
    using Widget = void*;
    auto getWindow = symbol<Widget (*)(Widget)>(gtk, "gtk_widget_get_window");
    auto translate = symbol<int (*)(Widget, Widget, int, int, int*, int*)>(gtk, "gtk_widget_translate_coordinates");
    auto width = symbol<int (*)(Widget)>(gtk, "gtk_widget_get_allocated_width");
    auto height = symbol<int (*)(Widget)>(gtk, "gtk_widget_get_allocated_height");
    auto origin = symbol<int (*)(void*, int*, int*)>(gdk, "gdk_window_get_origin");
    auto xid = symbol<unsigned long (*)(void*)>(gdk, "gdk_x11_window_get_xid");
    void* top = getWindow(window);
    if (!top) return 1; // not shown yet: asked again
    int ox = 0, oy = 0, x = 0, y = 0;
    origin(top, &ox, &oy);
    translate(entry, window, 0, 0, &x, &y);
    std::printf("field=%d,%d,%d,%d\nwindow=%lu\n", ox + x, oy + y, width(entry), height(entry), xid(top));
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    bool notebook = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--notebook") notebook = true;
        else if (a == "--late" && i + 1 < argc) lateMs = int(std::atof(argv[++i]) * 1000);
        else {
            std::fprintf(stderr, "usage: recording_gtk_password_field [--notebook] [--late SECONDS]\n");
            return 2;
        }
    }
    argc = 1; // GTK reads none of the options above
    gtk = dlopen("libgtk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
    gdk = dlopen("libgdk-3.so.0", RTLD_NOW | RTLD_GLOBAL);
    void* glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
    if (!gtk || !gdk || !glib) {
        std::fprintf(stderr, "gtk-password-field: GTK 3 is not installed\n");
        return 1;
    }
    using Widget = void*;
    symbol<void (*)(int*, char***)>(gtk, "gtk_init")(&argc, &argv);
    window = symbol<Widget (*)(int)>(gtk, "gtk_window_new")(0);
    symbol<void (*)(Widget, const char*)>(gtk, "gtk_window_set_title")(window, "Secure field");
    symbol<void (*)(Widget, int, int)>(gtk, "gtk_window_set_default_size")(window, 420, 240);
    symbol<void (*)(Widget, int, int)>(gtk, "gtk_window_move")(window, 200, 200);
    Widget box = symbol<Widget (*)(int, int)>(gtk, "gtk_box_new")(1, 0);
    entry = symbol<Widget (*)()>(gtk, "gtk_entry_new")();
    if (lateMs <= 0) symbol<void (*)(Widget, int)>(gtk, "gtk_entry_set_visibility")(entry, 0);
    symbol<void (*)(Widget, int)>(gtk, "gtk_widget_set_valign")(entry, 3); // centred
    symbol<void (*)(Widget, int)>(gtk, "gtk_widget_set_vexpand")(entry, 1);
    symbol<void (*)(Widget, int, int)>(gtk, "gtk_widget_set_size_request")(entry, -1, 48);
    symbol<void (*)(Widget, Widget)>(gtk, "gtk_container_add")(box, entry);
    if (notebook) {
        auto label = symbol<Widget (*)(const char*)>(gtk, "gtk_label_new");
        auto append = symbol<int (*)(Widget, Widget, Widget)>(gtk, "gtk_notebook_append_page");
        Widget pages = symbol<Widget (*)()>(gtk, "gtk_notebook_new")();
        append(pages, label("General settings"), label("General"));
        append(pages, box, label("Account"));
        Widget scrolled = symbol<Widget (*)(Widget, Widget)>(gtk, "gtk_scrolled_window_new")(nullptr, nullptr);
        symbol<void (*)(Widget, Widget)>(gtk, "gtk_container_add")(scrolled, pages);
        symbol<void (*)(Widget, Widget)>(gtk, "gtk_container_add")(window, scrolled);
        symbol<void (*)(Widget)>(gtk, "gtk_widget_show_all")(window);
        symbol<void (*)(Widget, int)>(gtk, "gtk_notebook_set_current_page")(pages, 1);
    } else {
        symbol<void (*)(Widget, Widget)>(gtk, "gtk_container_add")(window, box);
    }
    symbol<void (*)(Widget)>(gtk, "gtk_widget_show_all")(window);
    symbol<void (*)(Widget)>(gtk, "gtk_widget_grab_focus")(entry);
    symbol<unsigned (*)(unsigned, int (*)(void*), void*)>(glib, "g_timeout_add")(500, printPlace, nullptr);
    if (lateMs > 0)
        symbol<unsigned (*)(unsigned, int (*)(void*), void*)>(glib, "g_timeout_add")(unsigned(lateMs), turnIntoPassword, nullptr);
    symbol<void (*)()>(gtk, "gtk_main")();
    return 0;
}
