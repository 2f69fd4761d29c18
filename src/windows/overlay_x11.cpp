#include "windows/overlay_native.h"

#include <QGuiApplication>
#include <QWidget>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <xcb/xcb.h>

namespace tolvan::overlay {

namespace {

xcb_atom_t atom(xcb_connection_t* connection, const char* name)
{
    const auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t result = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return result;
}

} // namespace

void _keep_from_focus(QWidget& window)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (x11 == nullptr || x11->connection() == nullptr) {
        return; // another platform plugin (offscreen, Wayland): Qt's flags are all there is
    }
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.winId());

    // Qt writes _NET_WM_WINDOW_TYPE_UTILITY for a tool window; window managers
    // still focus those on click. A notification is never focused, stays above
    // the others and has no taskbar entry; utility stays as the fallback.
    const std::vector<xcb_atom_t> types = {atom(connection, "_NET_WM_WINDOW_TYPE_NOTIFICATION"),
                                           atom(connection, "_NET_WM_WINDOW_TYPE_UTILITY")};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_WINDOW_TYPE"),
                        XCB_ATOM_ATOM, 32, static_cast<std::uint32_t>(types.size()), types.data());

    // ICCCM: the "no input" focus model (WM_HINTS input = false). Qt sets this
    // for WindowDoesNotAcceptFocus too; it is kept here so that it holds
    // whichever hints Qt wrote before (the window group stays as it was).
    constexpr std::uint32_t INPUT_HINT = 1u << 0;
    std::uint32_t hints[9] = {};
    const auto cookie = xcb_get_property(connection, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
        const int length = xcb_get_property_value_length(reply);
        if (reply->format == 32 && length > 0) {
            std::memcpy(hints, xcb_get_property_value(reply), std::min<std::size_t>(sizeof hints, length));
        }
        std::free(reply);
    }
    hints[0] |= INPUT_HINT;
    hints[1] = 0;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9,
                        hints);
    xcb_flush(connection);
}

} // namespace tolvan::overlay
