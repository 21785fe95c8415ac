// The GTK side of NSView: the widget class KVNView that interface files name, and its accessible.
#pragma once

#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;

namespace kvn::appkit {
class NSView;
}

namespace kvn::appkit::widget {

// Registers the widget class (once) so that an interface file can name it.
void registerClass();
bool isViewWidget(GtkWidget* w);
// The "view-class" and "attributes" properties that the interface file set.
std::string viewClassOf(GtkWidget* w);
std::string attributesOf(GtkWidget* w);
// Binds `view` to the widget; the widget owns it from then on.
void bindView(GtkWidget* w, std::shared_ptr<NSView> view);
NSView* viewOf(GtkWidget* w);
// Applies the view's enabled state and focus acceptance to the widget and tells assistive technology.
void inputStateChanged(GtkWidget* w);

}  // namespace kvn::appkit::widget
