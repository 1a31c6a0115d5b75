#pragma once
// Windows placed by their outer rectangle, as the system places and keeps
// them: the frame with its title bar and borders, not the client area.
//
// Qt moves a top-level window by its frame but sizes it by its client area,
// and the frame's size is known only once the window manager has framed the
// window (under X11 it is asked of the window manager, which announces it).
// A window placed here is fitted again as soon as its frame is known, and
// its whole frame stays inside the available area of its screen: moved in,
// and made no larger than that area (as far as its minimum size allows), so
// that no part of it opens out of the user's reach. The frame is waited for
// a short time after the window shows (no window manager, or one that
// announces no frame, never tells it), and a window that was moved meanwhile
// stays where it was moved to.
#include <QMargins>
#include <QPoint>
#include <QSize>

#include <optional>

class QWidget;

namespace plat {

// Places window's frame with its top left corner at topLeft and, when
// outerSize is given, that large; without it the window keeps its size.
void PlaceFrame(QWidget *window, QPoint topLeft, std::optional<QSize> outerSize = std::nullopt);

// The margins of window's frame once it is framed; null before.
QMargins FrameMargins(const QWidget *window);

} // namespace plat
