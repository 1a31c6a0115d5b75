#include "platform/WindowFrame.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

// The connection to the X server when the windows are on one (not when
// the offscreen platform merely offers X11 for its own use).
xcb_connection_t *X11Connection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    const auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The margins that the X11 window manager announces on a window it has
// framed (_NET_FRAME_EXTENTS); null before.
QMargins AnnouncedMargins(const QWidget *window)
{
    xcb_connection_t *connection = X11Connection();
    if (!connection || !window->testAttribute(Qt::WA_WState_Created))
        return {};
    static const xcb_atom_t extents = [connection] {
        constexpr char name[] = "_NET_FRAME_EXTENTS";
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }();
    const auto cookie = xcb_get_property(connection, 0, static_cast<xcb_window_t>(window->winId()), extents,
                                         XCB_ATOM_CARDINAL, 0, 4);
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection, cookie, nullptr), &std::free);
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != 4 * sizeof(quint32))
        return {};
    const auto *value = static_cast<const quint32 *>(xcb_get_property_value(reply.get())); // left, right, top, bottom
    return QMargins(int(value[0]), int(value[2]), int(value[1]), int(value[3]));
}

// The window's frame margins once it is framed; null before. Under X11 they
// are asked of the window manager: Qt may measure the frame while the window
// manager still builds it, and keep that. Elsewhere Qt's own idea of the
// frame is all there is.
QMargins KnownMargins(const QWidget *window)
{
    if (X11Connection())
        return AnnouncedMargins(window);
    const QRect frame = window->frameGeometry(), client = window->geometry();
    const QMargins margins(client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
                           frame.bottom() - client.bottom());
    const bool whole = margins.left() >= 0 && margins.top() >= 0 && margins.right() >= 0 && margins.bottom() >= 0;
    return whole ? margins : QMargins();
}

// The frame margins window gets: its own once framed, else those of another
// framed window (one window manager frames them alike), else none.
QMargins ExpectedMargins(const QWidget *window)
{
    if (const QMargins own = KnownMargins(window); !own.isNull())
        return own;
    for (const QWidget *other : QApplication::topLevelWidgets()) {
        if (other != window && other->isVisible() && other->windowType() == Qt::Window) {
            if (const QMargins margins = KnownMargins(other); !margins.isNull())
                return margins;
        }
    }
    return {};
}

QRect AvailableArea(const QWidget *window, QPoint at)
{
    QScreen *screen = QGuiApplication::screenAt(at);
    if (!screen)
        screen = window->screen();
    return screen ? screen->availableGeometry() : QRect();
}

// The start of a span of length moved in between first and end (exclusive);
// a span longer than that room starts at first.
int MovedIn(int start, int length, int first, int end)
{
    return std::max(first, std::min(start, end - length));
}

// Places the window and returns where its frame's top left corner went.
QPoint Fit(QWidget *window, QPoint topLeft, std::optional<QSize> outerSize)
{
    const QMargins margins = ExpectedMargins(window);
    const QSize frame(margins.left() + margins.right(), margins.top() + margins.bottom());
    const QRect area = AvailableArea(window, topLeft);
    QSize client = outerSize ? *outerSize - frame : window->size();
    if (area.isValid())
        client = client.boundedTo(area.size() - frame);
    // No smaller than its layout lets the window be. A window not shown yet
    // may still grow when its layout first sets that size: it is placed
    // again once framed.
    client = client.expandedTo(window->minimumSize());
    if (area.isValid()) {
        const QSize outer = client + frame;
        topLeft = QPoint(MovedIn(topLeft.x(), outer.width(), area.left(), area.left() + area.width()),
                         MovedIn(topLeft.y(), outer.height(), area.top(), area.top() + area.height()));
    }
    if (margins.isNull()) {
        // Nothing framed yet: Qt asks the window manager to put the frame where
        // the window is moved to (it is fitted again once framed).
        window->resize(client);
        window->move(topLeft);
    } else {
        // The client area, placed from the frame's margins as they are known
        // here: Qt's own idea of them may be wrong.
        window->setGeometry(QRect(topLeft + QPoint(margins.left(), margins.top()), client));
    }
    return topLeft;
}

// How long a shown window waits for its frame: window managers frame a new
// window within a fraction of this; without one, or with one that announces
// no frame, it never comes.
constexpr int FramingTimeMs = 2000;

// Places a window again once it is framed, and then goes: until then its
// margins were only expected. It waits from the window's first show in its
// normal state (a window shown maximized waits until it is restored) for
// FramingTimeMs at most, asking for the frame (a round trip to the X server)
// only in that time. A window that has meanwhile moved from where it was
// placed, by its user or the window manager, is left where it is.
class PendingPlacement : public QObject {
    Q_OBJECT
public:
    PendingPlacement(QWidget *window, QPoint topLeft, std::optional<QSize> outerSize, QPoint placedFrame)
        : QObject(window), Window(window), TopLeft(topLeft), OuterSize(outerSize), PlacedFrame(placedFrame),
          PlacedClient(window->geometry().topLeft()), Deadline(new QTimer(this))
    {
        setObjectName(QStringLiteral("PendingPlacement"));
        Deadline->setSingleShot(true);
        connect(Deadline, &QTimer::timeout, this, &QObject::deleteLater);
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Paint:
        case QEvent::WindowActivate:
            Check();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void Check()
    {
        if (!Window->isVisible() || Window->windowState() != Qt::WindowNoState)
            return;
        if (!Deadline->isActive())
            Deadline->start(FramingTimeMs);
        const QMargins margins = KnownMargins(Window);
        // Where the window was placed, before the window manager framed it or after.
        const QPoint at = Window->geometry().topLeft();
        const bool inPlace = at == PlacedClient || (!margins.isNull() && at == PlacedFrame + QPoint(margins.left(), margins.top()));
        if (!inPlace || !margins.isNull())
            Go(inPlace);
    }

    // Placed again after the window has handled the event that showed it framed.
    void Go(bool placeAgain)
    {
        Window->removeEventFilter(this);
        Deadline->stop();
        QMetaObject::invokeMethod(
            this,
            [this, placeAgain] {
                if (placeAgain)
                    Fit(Window, TopLeft, OuterSize);
                deleteLater();
            },
            Qt::QueuedConnection);
    }

    QWidget *const Window;
    const QPoint TopLeft;
    const std::optional<QSize> OuterSize;
    const QPoint PlacedFrame, PlacedClient;
    QTimer *const Deadline;
};

} // namespace

namespace plat {

void PlaceFrame(QWidget *window, QPoint topLeft, std::optional<QSize> outerSize)
{
    // The latest placement is the one that counts.
    delete window->findChild<PendingPlacement *>(QString(), Qt::FindDirectChildrenOnly);
    const QPoint placedFrame = Fit(window, topLeft, outerSize);
    if (KnownMargins(window).isNull())
        new PendingPlacement(window, topLeft, outerSize, placedFrame);
}

QMargins FrameMargins(const QWidget *window)
{
    return KnownMargins(window);
}

} // namespace plat

#include "WindowFrame.moc"
