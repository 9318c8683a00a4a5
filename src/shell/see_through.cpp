#include "shell/see_through.h"

#include "c_handle.h"
#include "shell/gobject_ptr.h"
#include "util/guarded.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <algorithm>
#include <cairo.h>
#include <cstddef>
#include <cstdint>
#include <gdk/gdkx.h>
#include <glib-object.h>
#include <glib.h>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace shell {

namespace {

// Leaving the program's windows out of a still uncovers windows of other programs, which need
// a moment to repaint what was hidden.
constexpr gulong UNCOVERED_REPAINT_US = 40'000;
// How long a window manager gets to cut a frame to the shape of the window it holds.
constexpr gint64 FRAME_FOLLOWS_US = 500'000;

using SurfacePtr = CHandle<cairo_surface_t, cairo_surface_destroy>;

// An X shape as bands of rectangles (sorted by y, then x).
using Rects = std::vector<XRectangle>;

bool same(const Rects& a, const Rects& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](auto& l, auto& r) {
        return l.x == r.x && l.y == r.y && l.width == r.width && l.height == r.height;
    });
}

struct SeeThrough {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    SurfacePtr page;           // the page as last drawn, the window's size
    SurfacePtr still;          // the desktop behind the window as it was shown
    GdkRectangle still_area{}; // where that still lies, in root coordinates
    // The X shape in force: none (the whole window) or the rectangles.
    std::optional<Rects> shape;
    // The input shape in force with a compositor, likewise: clicks pass through what the page
    // leaves transparent.
    std::optional<Rects> input_shape;
};

std::set<SeeThrough*>& all_windows() {
    static std::set<SeeThrough*> windows;
    return windows;
}

GtkWidget* widget_of(const SeeThrough& s) {
    return GTK_WIDGET(s.window);
}

// True where the screen itself blends the window's alpha: with a compositor, and on any display
// that is not X11 (Wayland always composites).
bool blended_by_screen(const SeeThrough& s) {
    GdkScreen* screen = gtk_widget_get_screen(widget_of(s));
    return !GDK_IS_X11_SCREEN(screen) || gdk_screen_is_composited(screen);
}

// GDK is not told about the shape: it would stop drawing what lies outside, and the page
// could never grow out of its old shape.
void set_x_shape(const SeeThrough& s, const std::optional<Rects>& rects, int kind = ShapeBounding) {
    GdkWindow* window = gtk_widget_get_window(widget_of(s));
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    if (rects) {
        Rects copy = *rects; // Xlib takes the array as writable
        XShapeCombineRectangles(display, GDK_WINDOW_XID(window), kind, 0, 0, copy.data(),
                                static_cast<int>(copy.size()), ShapeSet, YXBanded);
    } else {
        XShapeCombineMask(display, GDK_WINDOW_XID(window), kind, 0, 0, None, ShapeSet);
    }
}

bool same_shape(const std::optional<Rects>& a, const std::optional<Rects>& b) {
    return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

void apply_shape(SeeThrough& s, std::optional<Rects> rects) {
    if (same_shape(s.shape, rects)) return;
    set_x_shape(s, rects);
    s.shape = std::move(rects);
}

// Without a compositor the bounding shape already keeps clicks off what is cut away.
void apply_input_shape(SeeThrough& s, std::optional<Rects> rects) {
    if (same_shape(s.input_shape, rects)) return;
    set_x_shape(s, rects, ShapeInput);
    s.input_shape = std::move(rects);
}

// The pixels the page draws anything on, as bands: each run of non-transparent pixels of a row,
// consecutive rows with the same runs joined into one band.
Rects drawn_area(cairo_surface_t* page) {
    int width = cairo_image_surface_get_width(page);
    int height = cairo_image_surface_get_height(page);
    int stride = cairo_image_surface_get_stride(page);
    const unsigned char* data = cairo_image_surface_get_data(page);
    Rects out;
    std::vector<std::pair<int, int>> runs, previous;
    std::size_t band = 0;
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + std::size_t(y) * stride);
        runs.clear();
        for (int x = 0; x < width; ++x) {
            if ((row[x] >> 24) == 0) continue;
            int start = x;
            while (x < width && (row[x] >> 24) != 0)
                ++x;
            runs.emplace_back(start, x);
        }
        if (y > 0 && !runs.empty() && runs == previous) {
            for (std::size_t i = band; i < out.size(); ++i)
                ++out[i].height;
            continue;
        }
        band = out.size();
        for (auto [start, end] : runs)
            out.push_back(XRectangle{static_cast<short>(start), static_cast<short>(y),
                                     static_cast<unsigned short>(end - start), 1});
        std::swap(previous, runs);
    }
    return out;
}

// A window manager that frames a window copies the window's shape onto its frame, in its own
// time; until then the frame's background shows where the window was cut away.
void wait_frame_follows(Display* display, Window window) {
    Window frame = window;
    for (;;) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, frame, &root, &parent, &children, &count)) return;
        CHandle<Window, XFree> owned(children);
        if (parent == root || parent == 0) break;
        frame = parent;
    }
    if (frame == window) return;
    gint64 deadline = g_get_monotonic_time() + FRAME_FOLLOWS_US;
    while (g_get_monotonic_time() < deadline) {
        int rects = 0, ordering = 0;
        CHandle<XRectangle, XFree> shape(
            XShapeGetRectangles(display, frame, ShapeBounding, &rects, &ordering));
        if (rects == 0) return;
        g_usleep(5'000);
    }
}

// Takes a still of the desktop behind each of the windows, with all of the program's
// see-through windows out of the picture for that moment.
void take_stills(const std::vector<SeeThrough*>& targets) {
    if (targets.empty()) return;
    GdkScreen* screen = gtk_widget_get_screen(widget_of(*targets.front()));
    GdkWindow* root = gdk_screen_get_root_window(screen);
    Display* display = GDK_SCREEN_XDISPLAY(screen);

    std::vector<SeeThrough*> hidden;
    for (SeeThrough* s : all_windows()) {
        if (!gtk_widget_get_mapped(widget_of(*s))) continue;
        if (s->shape && s->shape->empty()) continue;
        set_x_shape(*s, Rects{});
        hidden.push_back(s);
    }
    XSync(display, False);
    if (!hidden.empty()) {
        for (SeeThrough* s : hidden)
            wait_frame_follows(display, GDK_WINDOW_XID(gtk_widget_get_window(widget_of(*s))));
        g_usleep(UNCOVERED_REPAINT_US);
    }

    GdkRectangle screen_area{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};
    for (SeeThrough* s : targets) {
        GdkWindow* window = gtk_widget_get_window(widget_of(*s));
        s->still.reset();
        GdkRectangle area{0, 0, gdk_window_get_width(window), gdk_window_get_height(window)};
        gdk_window_get_origin(window, &area.x, &area.y);
        if (!gdk_rectangle_intersect(&area, &screen_area, &area)) continue;
        auto pixels =
            adopt(gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height));
        if (!pixels) continue;
        s->still.reset(gdk_cairo_surface_create_from_pixbuf(pixels.get(), 1, nullptr));
        s->still_area = area;
    }

    // Back as they were; a window that had no shape yet gets its shape from its next draw.
    for (SeeThrough* s : all_windows()) {
        if (!gtk_widget_get_mapped(widget_of(*s))) continue;
        if (s->shape)
            set_x_shape(*s, s->shape);
        else
            s->shape = Rects{};
        gtk_widget_queue_draw(widget_of(*s));
    }
}

void on_composited_changed(GdkScreen* screen, gpointer) {
    std::vector<SeeThrough*> to_still;
    for (SeeThrough* s : all_windows()) {
        if (gtk_widget_get_screen(widget_of(*s)) != screen) continue;
        if (blended_by_screen(*s)) {
            apply_shape(*s, std::nullopt);
            s->still.reset();
        } else if (gtk_widget_get_mapped(widget_of(*s))) {
            to_still.push_back(s);
        } else {
            apply_shape(*s, Rects{});
        }
        if (!blended_by_screen(*s)) apply_input_shape(*s, std::nullopt);
        gtk_widget_queue_draw(widget_of(*s));
    }
    take_stills(to_still);
}

void follow_compositor(GdkScreen* screen) {
    static std::set<GdkScreen*> followed;
    if (!followed.insert(screen).second) return;
    g_signal_connect(screen, "composited-changed", G_CALLBACK(guarded<on_composited_changed>),
                     nullptr);
}

// Without a compositor a window is kept out of sight (an empty shape) until it has a still
// behind it and its page has drawn.
void on_realize(GtkWidget*, gpointer data) {
    auto* s = static_cast<SeeThrough*>(data);
    if (!blended_by_screen(*s)) apply_shape(*s, Rects{});
}

void on_map(GtkWidget*, gpointer data) {
    auto* s = static_cast<SeeThrough*>(data);
    if (!blended_by_screen(*s)) take_stills({s});
}

void on_unmap(GtkWidget*, gpointer data) {
    auto* s = static_cast<SeeThrough*>(data);
    s->still.reset();
    if (!blended_by_screen(*s)) apply_shape(*s, Rects{});
}

void clear(cairo_t* cr) {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
}

// Without a compositor the desktop behind the window is drawn under the page, from the still
// taken as the window was shown, while the window has not moved off it.
void put_still_under(SeeThrough& s, GtkWidget* widget, cairo_t* cr, cairo_t* page) {
    if (!s.still) return;
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
    GdkRectangle window{x, y, width, height}, covered{};
    if (!gdk_rectangle_intersect(&window, &s.still_area, &covered) || covered.width != width ||
        covered.height != height) {
        s.still.reset();
        return;
    }
    double left, top, right, bottom;
    cairo_clip_extents(cr, &left, &top, &right, &bottom);
    cairo_rectangle(page, left, top, right - left, bottom - top);
    cairo_clip(page);
    cairo_set_operator(page, CAIRO_OPERATOR_DEST_OVER);
    cairo_set_source_surface(page, s.still.get(), s.still_area.x - x, s.still_area.y - y);
    cairo_rectangle(page, s.still_area.x - x, s.still_area.y - y, s.still_area.width,
                    s.still_area.height);
    cairo_fill(page);
}

// Every draw starts from a cleared window: what the page drew before never shows through what
// it draws now.
gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* s = static_cast<SeeThrough*>(data);
    bool blended = blended_by_screen(*s);
    if (blended && !GDK_IS_X11_WINDOW(gtk_widget_get_window(widget))) {
        clear(cr);
        return FALSE; // the web view draws over it
    }

    // The page is drawn aside first, whole, so that the shape follows everything it shows.
    int width = gtk_widget_get_allocated_width(widget);
    int height = gtk_widget_get_allocated_height(widget);
    if (!s->page || cairo_image_surface_get_width(s->page.get()) != width ||
        cairo_image_surface_get_height(s->page.get()) != height)
        s->page.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    CHandle<cairo_t, cairo_destroy> page(cairo_create(s->page.get()));
    cairo_set_operator(page.get(), CAIRO_OPERATOR_CLEAR);
    cairo_paint(page.get());
    cairo_set_operator(page.get(), CAIRO_OPERATOR_OVER);
    gtk_container_propagate_draw(GTK_CONTAINER(widget), GTK_WIDGET(s->view), page.get());
    cairo_surface_flush(s->page.get());
    if (blended) {
        // The screen blends the page as drawn here; what was drawn also tells where the window
        // takes input.
        apply_input_shape(*s, drawn_area(s->page.get()));
    } else {
        apply_shape(*s, drawn_area(s->page.get()));
        put_still_under(*s, widget, cr, page.get());
    }
    page.reset(); // done drawing aside

    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, s->page.get(), 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    return TRUE; // the page is drawn
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* s = static_cast<SeeThrough*>(data);
    all_windows().erase(s);
    delete s;
}

} // namespace

GObjectPtr<WebKitSettings> own_page_settings(bool see_through) {
    auto settings = adopt(webkit_settings_new());
    // Without GL, WebKit keeps what a transparent page drew before under what it draws now
    // (translucent areas darken with every repaint, and moved or removed content stays as a
    // trail). Opaque pages draw fine without it, at about half the web process's memory.
    webkit_settings_set_hardware_acceleration_policy(
        settings.get(), see_through ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                    : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

void choose_web_painting() {
    // Pages are composited with GL (see above) but painted on the CPU, in the web process's
    // own thread: with Skia painting through GL, a desktop without a GPU (Mesa's llvmpipe)
    // compiles shaders at every start, which took a third of the start-up's CPU time, and the
    // painting threads cost memory that pages this small never repay.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    g_setenv("WEBKIT_SKIA_CPU_PAINTING_THREADS", "0", FALSE);
}

void make_see_through(GtkWindow* window, WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(window);
    GdkScreen* screen = gtk_widget_get_screen(widget);
    // The visual must be set before the window is realized.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(widget, rgba);
    gtk_widget_set_app_paintable(widget, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);

    auto* s = new SeeThrough{window, view, {}, {}, {}, std::nullopt, std::nullopt};
    all_windows().insert(s);
    follow_compositor(screen);
    g_signal_connect(widget, "realize", G_CALLBACK(guarded<on_realize>), s);
    g_signal_connect(widget, "map", G_CALLBACK(guarded<on_map>), s);
    g_signal_connect(widget, "unmap", G_CALLBACK(guarded<on_unmap>), s);
    g_signal_connect(widget, "draw", G_CALLBACK(guarded<on_draw>), s);
    g_signal_connect(widget, "destroy", G_CALLBACK(guarded<on_destroy>), s);
}

} // namespace shell
