/*
 * Wraps GTK 3 widgets in the platform's view, window, tab view, label and spinner objects, holding
 * plain GTK pointers to them. An NSView draws into whatever graphics context is current and
 * answers events; its widget, once attached, decides its frame and focus. Key presses take one
 * path: the window's key-press handler turns the GDK event into an NSEvent, then dispatchKeyDown
 * offers it to every view in the widget tree as a key equivalent before handing it to the focused
 * view.
 */
#include "Platform/AppKit/NSView.h"

#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/ViewWidget.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <functional>

// GObject's type macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

namespace kvn::appkit {

// A linear search of the table; a code it does not list, such as 37, gives 0xFFFF.
std::uint16_t virtualKeyCodeForHardwareCode(unsigned hardwareCode)
{
    // X11 key codes are the evdev codes plus 8; the platform's codes follow the physical key.
    struct Pair {
        unsigned x11;
        std::uint16_t mac;
    };
    static constexpr Pair table[] = {
        {9, 53},   {10, 18},  {11, 19},  {12, 20},  {13, 21},  {14, 23},  {15, 22},  {16, 26},  {17, 28},
        {18, 25},  {19, 29},  {20, 27},  {21, 24},  {22, 51},  {23, 48},  {24, 12},  {25, 13},  {26, 14},
        {27, 15},  {28, 17},  {29, 16},  {30, 32},  {31, 34},  {32, 31},  {33, 35},  {34, 33},  {35, 30},
        {36, 36},  {38, 0},   {39, 1},   {40, 2},   {41, 3},   {42, 5},   {43, 4},   {44, 38},  {45, 40},
        {46, 37},  {47, 41},  {48, 39},  {49, 50},  {51, 42},  {52, 6},   {53, 7},   {54, 8},   {55, 9},
        {56, 11},  {57, 45},  {58, 46},  {59, 43},  {60, 47},  {61, 44},  {65, 49},  {104, 76}, {111, 126},
        {113, 123}, {114, 124}, {116, 125}, {119, 117},
    };
    for (const Pair& p : table) {
        if (p.x11 == hardwareCode) return p.mac;
    }
    return 0xFFFF;
}

// The frame stays zero until setFrame, and it is what frame() answers while no widget is attached.
NSView::NSView()
{
    frame_ = NSZeroRect;
}

NSView::~NSView() = default;

void NSView::attachWidget(GtkWidget* widget)
{
    widget_ = widget;
    // Pushes the view's current input and accessibility state onto the new widget straight away.
    accessibilityChanged();
}

NSRect NSView::frame() const
{
    // With a widget, this reads back GTK's allocation, which may differ from what setFrame asked
    // for.
    if (!widget_) return frame_;
    GtkAllocation a;
    gtk_widget_get_allocation(widget_, &a);
    return NSMakeRect(a.x, a.y, a.width, a.height);
}

void NSView::setFrame(const NSRect& frame)
{
    frame_ = frame;
    // Only the size reaches the widget, as a size request rounded to whole pixels (a width of 99.5
    // asks for 100); the origin is kept in frame_ only.
    if (widget_) gtk_widget_set_size_request(widget_, int(std::lround(frame.size.width)), int(std::lround(frame.size.height)));
}

void NSView::setNeedsDisplay(bool flag)
{
    // Without a widget, or with false, nothing happens.
    if (flag && widget_) gtk_widget_queue_draw(widget_);
}

// True with no widget, with a parent that is not drawable (hidden or unmapped), or when the
// parent's topmost ancestor is not a toplevel window.
bool NSView::superviewHiddenOrOutOfWindow() const
{
    if (!widget_) return true;
    GtkWidget* parent = gtk_widget_get_parent(widget_);
    if (!parent || !gtk_widget_is_drawable(parent)) return true;
    return !gtk_widget_is_toplevel(gtk_widget_get_toplevel(parent));
}

bool NSView::hasKeyboardFocus() const
{
    // A view without a widget is never focused, so it never draws a focus ring.
    return widget_ && gtk_widget_has_visible_focus(widget_);
}

void NSView::displayInCurrentContext()
{
    // drawRect always runs; the ring below needs both a current context and the focus.
    drawRect(bounds());
    NSGraphicsContext* context = NSGraphicsContext::current();
    if (!context || !hasKeyboardFocus()) return;
    // The focus ring: a rounded outline just inside the bounds, dark outside and light inside so that it
    // shows on any image.
    NSRect b = bounds();
    cairo_t* cr = context->cr();
    // Saving and restoring keeps the ring's colour and line width out of the caller's context.
    cairo_save(cr);
    // Builds a rounded rectangle inset from the bounds, its radius clamped to half the shorter
    // side; for 10×10 bounds an inset of 3 leaves 4×4 and r = min(6, 2) = 2. No path is made when
    // the inset leaves no area, for example inset 1 on 2×2 bounds.
    auto outline = [&](double inset, double radius) {
        double x = b.origin.x + inset;
        double y = b.origin.y + inset;
        double w = b.size.width - 2 * inset;
        double h = b.size.height - 2 * inset;
        double r = std::min(radius, std::min(w, h) / 2);
        if (w <= 0 || h <= 0) return false;
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
        cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
        cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
        cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
        cairo_close_path(cr);
        return true;
    };
    if (outline(1, 8)) {
        cairo_set_source_rgba(cr, 0.05, 0.30, 0.80, 1);
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
    }
    if (outline(3, 6)) {
        cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
        cairo_set_line_width(cr, 1.5);
        cairo_stroke(cr);
    }
    cairo_restore(cr);
}

void NSView::drawRect(const NSRect&) {}
void NSView::mouseDown(const NSEvent&) {}
void NSView::mouseUp(const NSEvent&) {}
void NSView::mouseDragged(const NSEvent&) {}
void NSView::mouseEntered(const NSEvent&) {}
void NSView::mouseExited(const NSEvent&) {}
bool NSView::performKeyEquivalent(const NSEvent&) { return false; }
bool NSView::keyDown(const NSEvent&) { return false; }

bool NSView::setValueForKey(const std::string&, const std::string&)
{
    return false;
}

void NSView::accessibilityChanged()
{
    // Without a widget there is nothing to notify.
    if (!widget_) return;
    widget::inputStateChanged(widget_);
}

NSView* viewOfWidget(GtkWidget* w)
{
    return widget::viewOf(w);
}

// ---------------------------------------------------------------------------------------------

namespace {

// A fresh list in the stack's child order on each call; the widgets are not referenced beyond this
// list.
std::vector<GtkWidget*> pagesOf(GtkStack* stack)
{
    std::vector<GtkWidget*> pages;
    GList* children = gtk_container_get_children(GTK_CONTAINER(stack));
    for (GList* l = children; l; l = l->next) pages.push_back(GTK_WIDGET(l->data));
    g_list_free(children);
    return pages;
}

// Depth first, a widget before its children, and through internal children too, because forall is
// used rather than foreach.
void collectViews(GtkWidget* w, std::vector<NSView*>& views)
{
    if (NSView* v = viewOfWidget(w)) views.push_back(v);
    if (GTK_IS_CONTAINER(w)) {
        gtk_container_forall(
            GTK_CONTAINER(w), [](GtkWidget* child, gpointer data) { collectViews(child, *static_cast<std::vector<NSView*>*>(data)); },
            &views);
    }
}

}  // namespace

void NSTabView::selectTabViewItemAtIndex(long index)
{
    std::vector<GtkWidget*> pages = pagesOf(stack_);
    // An index out of range changes nothing.
    if (index < 0 || index >= long(pages.size())) return;
    gtk_stack_set_visible_child(stack_, pages[std::size_t(index)]);
}

long NSTabView::indexOfSelectedTabViewItem() const
{
    std::vector<GtkWidget*> pages = pagesOf(stack_);
    GtkWidget* shown = gtk_stack_get_visible_child(stack_);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (pages[i] == shown) return long(i);
    }
    // -1 when the stack shows no child.
    return -1;
}

long NSTabView::numberOfTabViewItems() const
{
    return long(pagesOf(stack_).size());
}

std::string NSTextField::stringValue() const
{
    const char* text = gtk_label_get_text(label_);
    return text ? text : "";
}

void NSTextField::setStringValue(const std::string& text)
{
    gtk_label_set_text(label_, text.c_str());
}

void NSTextField::setLanguage(const std::string& language)
{
    std::string tag = language;
    // Pango language tags use hyphens, so "pt_PT" becomes "pt-PT".
    std::replace(tag.begin(), tag.end(), '_', '-');
    // The label's own attributes (weight, scale) stay; the language covers the whole text.
    PangoAttrList* current = gtk_label_get_attributes(label_);
    PangoAttrList* attributes = current ? pango_attr_list_copy(current) : pango_attr_list_new();
    // A new attribute spans the whole text by default; the label takes its own reference, so ours
    // is released below.
    pango_attr_list_insert(attributes, pango_attr_language_new(pango_language_from_string(tag.c_str())));
    gtk_label_set_attributes(label_, attributes);
    pango_attr_list_unref(attributes);
}

bool NSTextField::isHidden() const
{
    return !gtk_widget_get_visible(GTK_WIDGET(label_));
}

void NSTextField::setHidden(bool hidden)
{
    gtk_widget_set_visible(GTK_WIDGET(label_), !hidden);
}

void NSProgressIndicator::startAnimation(NSObject*)
{
    gtk_spinner_start(spinner_);
    // Shown here and hidden on stop, since the indicator is visible only while it animates.
    gtk_widget_show(GTK_WIDGET(spinner_));
}

void NSProgressIndicator::stopAnimation(NSObject*)
{
    gtk_spinner_stop(spinner_);
    gtk_widget_hide(GTK_WIDGET(spinner_));
}

bool NSProgressIndicator::isAnimating() const
{
    gboolean active = FALSE;
    g_object_get(spinner_, "active", &active, nullptr);
    // Both spinning and visible count as animating.
    return active && gtk_widget_get_visible(GTK_WIDGET(spinner_));
}

std::string NSWindow::title() const
{
    const char* text = gtk_window_get_title(window_);
    return text ? text : "";
}

void NSWindow::setTitle(const std::string& title)
{
    gtk_window_set_title(window_, title.c_str());
}

NSWindow::NSWindow(GtkWindow* window) : window_(window)
{
    // Alt (MOD1) becomes Option and Super becomes Command; answering TRUE stops GTK's own handling
    // of the key.
    g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
        NSEvent event;
        event.type = NSEvent::KeyDown;
        event.keyCode = virtualKeyCodeForHardwareCode(key->hardware_keycode);
        if (key->state & GDK_SHIFT_MASK) event.modifierFlags |= NSEventModifierFlagShift;
        if (key->state & GDK_CONTROL_MASK) event.modifierFlags |= NSEventModifierFlagControl;
        if (key->state & GDK_MOD1_MASK) event.modifierFlags |= NSEventModifierFlagOption;
        if (key->state & GDK_SUPER_MASK) event.modifierFlags |= NSEventModifierFlagCommand;
        return static_cast<NSWindow*>(data)->dispatchKeyDown(event) ? TRUE : FALSE;
    }), this);
}

void NSWindow::makeKeyAndOrderFront()
{
    // Shows every child except those marked no-show-all, then raises the window.
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
}

bool NSWindow::dispatchKeyDown(const NSEvent& event)
{
    // The views are gathered again on each key press, so views added or removed since the last
    // press are included; the first view in tree order that takes the key as its equivalent ends
    // the search.
    std::vector<NSView*> views;
    collectViews(GTK_WIDGET(window_), views);
    for (NSView* v : views) {
        if (v->performKeyEquivalent(event)) return true;
    }
    // The focused widget's view gets keyDown only when that widget is a KVNView.
    if (NSView* focused = viewOfWidget(gtk_window_get_focus(window_))) return focused->keyDown(event);
    return false;
}

}  // namespace kvn::appkit
