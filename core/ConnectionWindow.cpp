/*
 * Connection windows share these close and conversation rules. A Conversation guard counts how
 * deeply handlers are nested in Busy. A close that arrives during a socket call breaks the
 * connection and is put off until the outermost guard ends. Window messages, placement, the error
 * flag and closing the socket are handled here too.
 */
#include "core/ConnectionWindow.h"

#include "core/BLookup.h"
#include "olc/BReadTrd.h"
#include "platform/WinMessages.h"
#include "tel/BTelServ.h"

#include <QCloseEvent>
#include <QLabel>
#include <QSize>
#include <QWidget>

ConnectionWindowState::Conversation::~Conversation()
{
    // Only the guard whose destructor brings Busy back to 0 closes, and only when a close was put
    // off; nested handlers returning do nothing.
    if (--state_.Busy == 0 && state_.CloseRequested)
        state_.Window->close();
}

bool ConnectionWindowState::ConversationDecidesClose(QCloseEvent *event)
{
    if (Closed || !Started) {
        Closed = true;
        event->accept();
        return true;
    }
    if (Busy) {
        event->ignore();
        Error = CloseRequested = true;
        // Closing the socket makes the pending blocking call fail and return, so the handlers
        // unwind and the last guard closes the window.
        BreakConnection();
        return true;
    }
    return false;
}

bool ConnectionWindowState::HandleConnectionMessage(QEvent *event, QLabel *numberLabel, int closeChannel)
{
    if (event->type() != plat::WindowMessageEvent::EventType())
        return false;
    const auto *message = static_cast<plat::WindowMessageEvent *>(event);
    switch (message->message()) {
    case WaitingTelsMessage:
        numberLabel->setText(QString::number(message->lParam() + message->wParam()));
        return true;
    case CloseWindowsMessage:
        // A window already closing may wait for its peer's close: stop that.
        if (Closed)
            BreakConnection();
        else
            Window->close();
        return true;
    case CloseChannelMessage:
        if (closeChannel < 0)
            return false;
        if (message->lParam() == closeChannel)
            Window->close();
        return true;
    default:
        return false;
    }
}

void ConnectionWindowState::PlaceByChannel(int channel, QSize outerSize)
{
    constexpr int ChannelStep = 20;
    // For example, channel 3 gives (3 + 2) × 20 = 100 pixels.
    PlaceNearMainWindow(Window, (channel + 2) * ChannelStep, outerSize);
}

bool ConnectionWindowState::Step(bool ok)
{
    if (!ok)
        Error = true;
    return ok;
}

void ConnectionWindowState::CloseWhenIdle()
{
    if (Busy)
        CloseRequested = true;
    else
        Window->close();
}

void ConnectionWindowState::BreakConnection()
{
    if (Socket != plat::INVALID_SOCKET)
        plat::closesocket(Socket);
    // Reset so a second break, or a later one, closes no socket twice.
    Socket = plat::INVALID_SOCKET;
}
