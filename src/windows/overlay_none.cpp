#include "windows/overlay_native.h"

namespace tolvan::overlay {

// Platforms without a native layer of their own rely on Qt's window flags.
void _keep_from_focus(QWidget& /*window*/) {}

} // namespace tolvan::overlay
