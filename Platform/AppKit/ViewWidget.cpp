/*
 * Defines a GTK drawing-area widget type, KVNView, that hosts a bound NSView and forwards drawing,
 * left-button, motion, crossing and focus events to it, with y flipped so that the view's origin
 * is at the bottom. The widget owns a heap-held shared_ptr to the view, which bindView sets and
 * finalize releases after telling the view to detach. An accessible subtype takes its name from
 * the view's accessibility label. It reports a push-button role and a single "click" action when
 * the view is an accessibility button, and the press runs later from the main loop.
 * inputStateChanged copies the view's enabled and focus state into the widget and notifies
 * assistive technology.
 */
#include "Platform/AppKit/ViewWidget.h"

#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSView.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

// GObject's type macros are C casts.
#pragma GCC diagnostic ignored "-Wold-style-cast"

using kvn::appkit::NSEvent;
using kvn::appkit::NSView;

extern "C" {

// The parent comes first so GObject casts to GtkDrawingArea and GtkWidget work on this struct;
// pointerInside holds the last hover state reported to the view.
typedef struct {
    GtkDrawingArea parent;
    std::shared_ptr<NSView>* view;  // owned; null until bound
    // viewClass and attributes are g_malloc'd copies of the two string properties, null until set,
    // and freed in finalize.
    gchar* viewClass;
    gchar* attributes;
    gboolean pointerInside;
} KVNView;

typedef struct {
    GtkDrawingAreaClass parent;
} KVNViewClass;

typedef struct {
    GtkWidgetAccessible parent;
    gchar* name;  // the last name handed out, kept alive for the caller
} KVNViewAccessible;

typedef struct {
    GtkWidgetAccessibleClass parent;
} KVNViewAccessibleClass;

static void kvn_view_accessible_action_init(AtkActionIface* iface);

// Generates kvn_view_get_type and kvn_view_parent_class, which finalize chains to.
G_DEFINE_TYPE(KVNView, kvn_view, GTK_TYPE_DRAWING_AREA)
G_DEFINE_TYPE_WITH_CODE(KVNViewAccessible, kvn_view_accessible, GTK_TYPE_WIDGET_ACCESSIBLE,
    G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, kvn_view_accessible_action_init))

}  // extern "C"

namespace {

// Property ids start at 1 because GObject rejects 0 as an id; PROP_0 only takes up that value.
enum { PROP_0, PROP_VIEW_CLASS, PROP_ATTRIBUTES };

KVNView* asView(GtkWidget* w)
{
    // Answers null for a widget of any other type, so the public helpers accept any GtkWidget.
    return G_TYPE_CHECK_INSTANCE_TYPE(w, kvn_view_get_type()) ? reinterpret_cast<KVNView*>(w) : nullptr;
}

NSView* viewFor(GtkWidget* w)
{
    KVNView* v = w ? asView(w) : nullptr;
    // Null until bindView has run, so every event handler does nothing for an unbound widget.
    return v && v->view ? v->view->get() : nullptr;
}

NSView* viewForAccessible(AtkObject* accessible)
{
    GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
    return w ? viewFor(w) : nullptr;
}

NSEvent mouseEvent(NSEvent::Type type, double x, double y, double height, GdkModifierType state)
{
    NSEvent event;
    event.type = type;
    // GTK's y grows down from the top and the view's grows up from the bottom, so with height 100
    // a pointer at y 30 becomes 70.
    event.locationInWindow = {x, height - y};
    if (state & GDK_SHIFT_MASK) event.modifierFlags |= kvn::appkit::NSEventModifierFlagShift;
    if (state & GDK_CONTROL_MASK) event.modifierFlags |= kvn::appkit::NSEventModifierFlagControl;
    if (state & GDK_MOD1_MASK) event.modifierFlags |= kvn::appkit::NSEventModifierFlagOption;
    if (state & GDK_SUPER_MASK) event.modifierFlags |= kvn::appkit::NSEventModifierFlagCommand;
    return event;
}

// Hover follows crossings, and motion while the button is held (the pointer is grabbed then).
void setPointerInside(GtkWidget* w, bool inside, double x, double y, GdkModifierType state)
{
    KVNView* self = asView(w);
    NSView* view = viewFor(w);
    // Returns early when the state is unchanged, so motion that stays inside sends no repeated
    // entered events.
    if (!self || !view || bool(self->pointerInside) == inside) return;
    self->pointerInside = inside;
    // The flag is already recorded here, so it stays accurate even when no tracking areas want the
    // events.
    if (view->trackingAreas().empty()) return;
    double height = gtk_widget_get_allocated_height(w);
    if (inside) view->mouseEntered(mouseEvent(NSEvent::MouseEntered, x, y, height, state));
    else view->mouseExited(mouseEvent(NSEvent::MouseExited, x, y, height, state));
}

gboolean onDraw(GtkWidget* w, cairo_t* cr)
{
    if (NSView* view = viewFor(w)) {
        // The Scope makes cr the current context for displayInCurrentContext, given the allocated
        // height for the flipped coordinates.
        kvn::appkit::NSGraphicsContext::Scope scope(cr, false, gtk_widget_get_allocated_height(w));
        view->displayInCurrentContext();
    }
    return FALSE;
}

gboolean onButtonPress(GtkWidget* w, GdkEventButton* e)
{
    NSView* view = viewFor(w);
    // Double and triple clicks also arrive as press events with other types; filtering them stops
    // a double click from sending extra mouseDowns.
    if (!view || e->button != 1 || e->type != GDK_BUTTON_PRESS || !view->isEnabledForInput()) return FALSE;
    view->mouseDown(mouseEvent(NSEvent::LeftMouseDown, e->x, e->y, gtk_widget_get_allocated_height(w),
        GdkModifierType(e->state)));
    return TRUE;
}

gboolean onButtonRelease(GtkWidget* w, GdkEventButton* e)
{
    NSView* view = viewFor(w);
    if (!view || e->button != 1 || !view->isEnabledForInput()) return FALSE;
    const int width = gtk_widget_get_allocated_width(w);
    const int height = gtk_widget_get_allocated_height(w);
    // While the button is held the grab can hide crossings, so hover is recomputed from the
    // release point, and a release outside sends mouseExited before mouseUp.
    setPointerInside(w, e->x >= 0 && e->y >= 0 && e->x < width && e->y < height, e->x, e->y, GdkModifierType(e->state));
    view->mouseUp(mouseEvent(NSEvent::LeftMouseUp, e->x, e->y, height, GdkModifierType(e->state)));
    return TRUE;
}

gboolean onMotion(GtkWidget* w, GdkEventMotion* e)
{
    NSView* view = viewFor(w);
    if (!view) return FALSE;
    const int width = gtk_widget_get_allocated_width(w);
    const int height = gtk_widget_get_allocated_height(w);
    // The bounds test is half-open: x equal to the width counts as outside.
    setPointerInside(w, e->x >= 0 && e->y >= 0 && e->x < width && e->y < height, e->x, e->y, GdkModifierType(e->state));
    // Without button 1 held, motion only updates hover.
    if (e->state & GDK_BUTTON1_MASK) {
        view->mouseDragged(mouseEvent(NSEvent::LeftMouseDragged, e->x, e->y, height, GdkModifierType(e->state)));
    }
    return FALSE;
}

gboolean onCrossing(GtkWidget* w, GdkEventCrossing* e)
{
    // An inferior crossing means the pointer moved into a child window and is still within the
    // widget.
    if (e->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    setPointerInside(w, e->type == GDK_ENTER_NOTIFY, e->x, e->y, GdkModifierType(e->state));
    return FALSE;
}

gboolean onFocusChange(GtkWidget* w, GdkEventFocus*)
{
    // Redraws the widget so the view is drawn again with the new focus state.
    gtk_widget_queue_draw(w);
    return FALSE;
}

void kvnViewSetProperty(GObject* object, guint id, const GValue* value, GParamSpec* property)
{
    KVNView* self = reinterpret_cast<KVNView*>(object);
    switch (id) {
    case PROP_VIEW_CLASS:
        // The old copy is freed before it is replaced, and g_value_dup_string may store null.
        g_free(self->viewClass);
        self->viewClass = g_value_dup_string(value);
        break;
    case PROP_ATTRIBUTES:
        g_free(self->attributes);
        self->attributes = g_value_dup_string(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, property);
    }
}

void kvnViewGetProperty(GObject* object, guint id, GValue* value, GParamSpec* property)
{
    KVNView* self = reinterpret_cast<KVNView*>(object);
    switch (id) {
    case PROP_VIEW_CLASS:
        g_value_set_string(value, self->viewClass);
        break;
    case PROP_ATTRIBUTES:
        g_value_set_string(value, self->attributes);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, property);
    }
}

void kvnViewFinalize(GObject* object)
{
    KVNView* self = reinterpret_cast<KVNView*>(object);
    // The view is told to detach before this reference goes; deleting the shared_ptr drops only
    // this reference, so other owners keep the NSView alive.
    if (self->view) {
        (*self->view)->detachWidget();
        delete self->view;
        self->view = nullptr;
    }
    g_free(self->viewClass);
    g_free(self->attributes);
    G_OBJECT_CLASS(kvn_view_parent_class)->finalize(object);
}

// --- accessible ---------------------------------------------------------------------------

const gchar* accessibleName(AtkObject* accessible)
{
    KVNViewAccessible* self = reinterpret_cast<KVNViewAccessible*>(accessible);
    NSView* view = viewForAccessible(accessible);
    if (view) {
        std::string label = view->accessibilityLabel();
        if (!label.empty()) {
            // The returned string stays owned here and remains valid until the next call or
            // finalize.
            g_free(self->name);
            self->name = g_strdup(label.c_str());
            return self->name;
        }
    }
    // An unbound view or an empty label falls back to GTK's default name.
    return ATK_OBJECT_CLASS(kvn_view_accessible_parent_class)->get_name(accessible);
}

AtkRole accessibleRole(AtkObject* accessible)
{
    NSView* view = viewForAccessible(accessible);
    if (view && view->isAccessibilityButton()) return ATK_ROLE_PUSH_BUTTON;
    return ATK_ROLE_PANEL;
}

void accessibleFinalize(GObject* object)
{
    g_free(reinterpret_cast<KVNViewAccessible*>(object)->name);
    G_OBJECT_CLASS(kvn_view_accessible_parent_class)->finalize(object);
}

gint actionCount(AtkAction* action)
{
    NSView* view = viewForAccessible(ATK_OBJECT(action));
    return view && view->isAccessibilityButton() ? 1 : 0;
}

gboolean actionDo(AtkAction* action, gint index)
{
    GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(action));
    NSView* view = w ? viewFor(w) : nullptr;
    // Only index 0 exists, and only for an enabled button view, matching actionCount.
    if (index != 0 || !view || !view->isAccessibilityButton() || !view->isEnabledForInput()) return FALSE;
    // The press runs from the main loop, so the assistive technology's call returns at once.
    g_object_ref(w);
    kvn::appkit::performWhenIdle([w] {
        if (NSView* v = viewFor(w); v && v->isEnabledForInput()) v->accessibilityPerformPress();
        g_object_unref(w);
    });
    return TRUE;
}

const gchar* actionName(AtkAction*, gint index)
{
    // Static strings that the caller must not free; any other index has no action.
    return index == 0 ? "click" : nullptr;
}

const gchar* actionDescription(AtkAction*, gint index)
{
    return index == 0 ? "Clicks the button" : nullptr;
}

}  // namespace

extern "C" {

static void kvn_view_init(KVNView* self)
{
    self->view = nullptr;
    self->viewClass = nullptr;
    self->attributes = nullptr;
    self->pointerInside = FALSE;
    // A drawing area gets none of these events unless asked, and the class handlers depend on
    // them.
    gtk_widget_add_events(GTK_WIDGET(self), GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_ENTER_NOTIFY_MASK |
                                                GDK_LEAVE_NOTIFY_MASK | GDK_POINTER_MOTION_MASK | GDK_FOCUS_CHANGE_MASK);
}

static void kvn_view_class_init(KVNViewClass* klass)
{
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->set_property = kvnViewSetProperty;
    object->get_property = kvnViewGetProperty;
    object->finalize = kvnViewFinalize;
    g_object_class_install_property(object, PROP_VIEW_CLASS,
        g_param_spec_string("view-class", "View class", "The class of the view the widget shows", nullptr,
            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    g_object_class_install_property(object, PROP_ATTRIBUTES,
        g_param_spec_string("attributes", "Attributes", "The view's attributes as a property list dictionary", nullptr,
            GParamFlags(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
    GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
    widget->draw = onDraw;
    widget->button_press_event = onButtonPress;
    widget->button_release_event = onButtonRelease;
    widget->motion_notify_event = onMotion;
    widget->enter_notify_event = onCrossing;
    widget->leave_notify_event = onCrossing;
    widget->focus_in_event = onFocusChange;
    widget->focus_out_event = onFocusChange;
    // GTK then creates a KVNViewAccessible as each widget's accessible.
    gtk_widget_class_set_accessible_type(widget, kvn_view_accessible_get_type());
}

static void kvn_view_accessible_init(KVNViewAccessible* self)
{
    self->name = nullptr;
}

static void kvn_view_accessible_class_init(KVNViewAccessibleClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = accessibleFinalize;
    AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
    atk->get_name = accessibleName;
    atk->get_role = accessibleRole;
}

static void kvn_view_accessible_action_init(AtkActionIface* iface)
{
    iface->get_n_actions = actionCount;
    iface->do_action = actionDo;
    iface->get_name = actionName;
    iface->get_description = actionDescription;
}

}  // extern "C"

namespace kvn::appkit::widget {

void registerClass()
{
    // Registers the type by name so an interface file can refer to it.
    g_type_ensure(kvn_view_get_type());
}

bool isViewWidget(GtkWidget* w)
{
    return asView(w) != nullptr;
}

std::string viewClassOf(GtkWidget* w)
{
    KVNView* v = asView(w);
    // Answers an empty string both for a widget of another type and for an unset property.
    return v && v->viewClass ? v->viewClass : "";
}

std::string attributesOf(GtkWidget* w)
{
    KVNView* v = asView(w);
    return v && v->attributes ? v->attributes : "";
}

void bindView(GtkWidget* w, std::shared_ptr<NSView> view)
{
    KVNView* v = asView(w);
    if (!v) return;
    // A GObject struct runs no C++ constructors, so the shared_ptr is kept on the heap; a new
    // binding replaces and deletes the widget's earlier reference.
    delete v->view;
    v->view = new std::shared_ptr<NSView>(view);
    view->attachWidget(w);
}

NSView* viewOf(GtkWidget* w)
{
    return viewFor(w);
}

void inputStateChanged(GtkWidget* w)
{
    NSView* view = viewFor(w);
    if (!view) return;
    const bool enabled = view->isEnabledForInput();
    gtk_widget_set_sensitive(w, enabled);
    // The widget can take focus only when it is enabled and the view accepts first responder.
    gtk_widget_set_can_focus(w, enabled && view->acceptsFirstResponder());
    if (AtkObject* accessible = gtk_widget_get_accessible(w)) {
        // The notification makes assistive technology ask for the name again, which accessibleName
        // reads from the view's current label.
        g_object_notify(G_OBJECT(accessible), "accessible-name");
    }
    gtk_widget_queue_draw(w);
}

}  // namespace kvn::appkit::widget
