// Windows on a real X desktop (tests/support/on-desktop: Xvfb and openbox),
// driven by real key strokes and clicks through xdotool: Shift pressed by
// itself arms the next button as an X server sends it, and the host list's
// edits follow the arrow keys. Connection windows open wholly inside the
// screen, and the registry editor asks in Japanese.
#include "core/BHostlst.h"
#include "core/BLookup.h"
#include "core/BRegistr.h"
#include "olc/BOlcCli.h"
#include "olc/BOlcPost.h"
#include "platform/FreeOnTerminateThread.h"
#include "platform/WindowFrame.h"
#include "support/FakeOlcServer.h"
#include "support/MainWindow.h"
#include "support/TempEnv.h"
#include "support/Wait.h"
#include "tel/BSendTel.h"
#include "ui_BHostlst.h"
#include "ui_BLookup.h"
#include "ui_BOlcCli.h"

#include <QApplication>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QWindow>
#include <qguiapplication_platform.h>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

using namespace testsupport;

namespace {

// Runs xdotool with args while the program goes on handling its events.
bool XDoTool(const QStringList &args)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), args);
    return WaitUntil([&] { return xdotool.state() == QProcess::NotRunning; }) &&
           xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

// The window manager gives window the focus.
bool Activate(QWidget *window)
{
    return XDoTool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window->winId())}) &&
           WaitUntil([window] { return window->isActiveWindow(); });
}

// xdotool's steps for a click at point of widget (its middle by default).
// The X server takes the move before the click, in the order sent.
QStringList ClickOn(const QWidget *widget, QPoint point = {-1, -1})
{
    const QPoint at = widget->mapToGlobal(point.x() < 0 ? widget->rect().center() : point);
    return {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()), QStringLiteral("click"),
            QStringLiteral("1")};
}

class DesktopTest : public TempEnvTest {
protected:
    void SetUp() override { main = StartMainWindow(env); }
    void TearDown() override
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w != main && w->isVisible())
                w->close();
        }
        EXPECT_TRUE(WaitUntil([] { return plat::FreeOnTerminateThread::Running() == 0; }));
        delete main;
    }

    TBLookupForm *main = nullptr;
};

TEST_F(DesktopTest, TheHostListEditsFollowTheArrowKeys)
{
    TBHostListForm form;
    BHostListForm = &form;
    LoadHostList();
    for (const char *address : {"192.0.2.1", "192.0.2.2"}) {
        HostRecord host;
        host.IpAddress = QLatin1String(address);
        ASSERT_GT(AppendHostRecord(host), 0);
    }
    form.FillHostGrid();
    form.show();
    ASSERT_TRUE(Activate(&form));
    QTableWidget *grid = form.ui->HostListGrid;
    const int first = LocalAddresses.isEmpty() ? 0 : 1; // the default list holds this machine
    // A click on the first added host, Tab, Tab back to the grid, Down.
    ASSERT_TRUE(XDoTool(ClickOn(grid->viewport(), grid->visualRect(grid->model()->index(first, 3)).center())));
    ASSERT_TRUE(WaitUntil([&] { return form.ui->IpAddrEdit->text() == QStringLiteral("192.0.2.1"); }));
    ASSERT_TRUE(XDoTool({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Down")}));
    EXPECT_TRUE(WaitUntil([&] { return form.ui->IpAddrEdit->text() == QStringLiteral("192.0.2.2"); }));
    EXPECT_TRUE(grid->hasFocus());
    form.close();
    BHostListForm = nullptr;
}

TEST_F(DesktopTest, ShiftByItselfArmsBoardAndPostInTheOlcClientWindow)
{
    OlcClientDirectory = env.file(QStringLiteral("OlcClient"));
    OlcServerScript script;
    OlcBoardLine board;
    board.key = "GEN";
    board.name = "General";
    board.msgNum = 3;
    script.boards = {board};
    for (qint32 n = 1; n <= 3; ++n) {
        OlcTitleLine title;
        title.number = n;
        title.title = "title " + QByteArray::number(n);
        script.titles[1].push_back(title);
    }
    FakeOlcServer olc(script);
    HostRecord target;
    target.IpAddress = QStringLiteral("127.0.0.1");
    target.HostName = QStringLiteral("olcserver");
    target.Handle = QStringLiteral("me");
    target.OlcName = QStringLiteral("SRV");
    main->ui->HostNameEdit->setText(target.IpAddress);
    CurrentHost = target;
    main->LogTargetHost();
    main->ui->OlcButton->click();
    TBOlcClientForm *w = ShownWindow<TBOlcClientForm>();
    ASSERT_TRUE(w);
    w->ui->LogonButton->click();
    w->ui->SwitchButton->click(); // the titles of GEN
    QTableWidget *titles = w->ui->MsgsGrid;
    ASSERT_EQ(titles->rowCount(), 3);

    // Title 2 chosen, then Shift by itself and Post: the post answers title 2.
    OlcServerScript posterScript;
    OlcReadBoard postBoard;
    postBoard.key = "GEN";
    posterScript.readBoards = {postBoard};
    FakeOlcServer poster(posterScript);
    ASSERT_TRUE(Activate(w));
    ASSERT_TRUE(XDoTool(ClickOn(titles->viewport(), titles->visualRect(titles->model()->index(1, 1)).center()) +
                        QStringList{QStringLiteral("key"), QStringLiteral("shift")} + ClickOn(w->ui->PostButton)));
    ASSERT_TRUE(WaitUntil([] { return ShownWindow<TBOlcPostForm>() != nullptr; }));
    QPointer<TBOlcPostForm> post(ShownWindow<TBOlcPostForm>());
    EXPECT_EQ(post->ReplyEdit->text(), QStringLiteral("00002"));
    post->close();
    ASSERT_TRUE(WaitUntil([&] { return !post && w->ui->PostButton->isEnabled(); }));

    // Shift by itself, then Board: the board list comes again from the server.
    ASSERT_TRUE(Activate(w));
    ASSERT_TRUE(XDoTool(QStringList{QStringLiteral("key"), QStringLiteral("shift")} + ClickOn(w->ui->SwitchButton)));
    EXPECT_TRUE(WaitUntil([&] { return olc.commands().count("BOARD") == 2; }));
    EXPECT_EQ(w->ui->SwitchButton->text(), QStringLiteral("Msgs"));
    QPointer<TBOlcClientForm> client(w);
    w->close();
    EXPECT_TRUE(WaitUntil([&] { return !client; }));
}

TEST_F(DesktopTest, ConnectionWindowsOpenWhollyInsideTheScreen)
{
    OlcClientDirectory = env.file(QStringLiteral("OlcClient"));
    const QRect area = main->screen()->availableGeometry();
    // Main windows saved where a window placed 40 pixels below and right of
    // them runs off the screen's bottom right corner, or wider than the screen.
    const QRect mainWindows[] = {QRect(area.right() - 560, area.bottom() - 460, 550, 450),
                                 QRect(area.topLeft(), QSize(area.width() + 100, 450))};
    struct Window {
        const ConnectionWindowKind &kind;
        const char *className, *address;
        bool asWideAsMain; // the OLC client window may be wider, for its title list
    } const windows[] = {{TelSendWindowKind, "TBSendTelegramForm", "0.0.0.0", true},
                         {OlcClientWindowKind, "TBOlcClientForm", "127.0.0.1", false}};
    for (const QRect &mainWindow : mainWindows) {
        MainPosition.Left = mainWindow.left();
        MainPosition.Top = mainWindow.top();
        MainPosition.Width = mainWindow.width();
        for (const Window &window : windows) {
            SCOPED_TRACE(window.kind.Name.toStdString() + " beside a main window at " + std::to_string(mainWindow.left()));
            FakeOlcServer olc{OlcServerScript()};
            HostRecord host;
            host.IpAddress = QLatin1String(window.address);
            host.Handle = QStringLiteral("me");
            host.OlcName = QStringLiteral("SRV");
            ASSERT_EQ(StartConnectionWindow(window.kind, host, main->ui->L_StatusBar), ConnectionStartResult::Shown);
            QPointer<QWidget> shown;
            for (QWidget *w : QApplication::topLevelWidgets()) {
                if (w->inherits(window.className) && w->isVisible())
                    shown = w;
            }
            ASSERT_TRUE(shown);
            // Placed again once framed: then wholly inside, and the send window as wide as the main window.
            const int width = window.asWideAsMain ? std::min(mainWindow.width(), area.width()) : 0;
            const auto frame = [&] { return shown->geometry().marginsAdded(plat::FrameMargins(shown)); };
            EXPECT_TRUE(WaitUntil([&] {
                return frame() != shown->geometry() && area.contains(frame()) && (!width || frame().width() == width);
            })) << "frame " << frame().x() << "," << frame().y() << " " << frame().width() << "x" << frame().height();
            shown->close();
            EXPECT_TRUE(WaitUntil([&] { return !shown; }));
        }
    }
}

// A window placed by the program lets its placement go once it is framed, or
// a short time after it shows where no window manager frames it (a second
// ctest entry runs this on a desktop without one); a window that its user
// moved stays there, also when a frame is announced only after the move.
TEST_F(DesktopTest, AWindowStaysWhereItsUserMovedIt)
{
    HostRecord host;
    host.IpAddress = QStringLiteral("0.0.0.0");
    ASSERT_EQ(StartConnectionWindow(TelSendWindowKind, host, main->ui->L_StatusBar), ConnectionStartResult::Shown);
    QWidget *send = ShownSendWindow();
    ASSERT_TRUE(send);
    const auto placing = [](QWidget *window) { return window->findChild<QObject *>(QStringLiteral("PendingPlacement")); };
    // The user moves the window once it shows: framed and placed, or, without a
    // window manager, while it could still be placed again.
    const bool framed = qgetenv("KALVEX_DESKTOP_WM") != "none";
    ASSERT_TRUE(WaitUntil([&] { return send->windowHandle()->isExposed() && !(framed && placing(send)); }));
    const QString id = QString::number(send->winId());
    const QPoint target = send->geometry().topLeft() + QPoint(50, 40);
    ASSERT_TRUE(XDoTool({QStringLiteral("windowmove"), id, QString::number(target.x()), QString::number(target.y())}));
    ASSERT_TRUE(WaitUntil([&] { return send->geometry().topLeft() == target; }));
    const auto position = [&] {
        QProcess xdotool;
        xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), id});
        xdotool.waitForFinished();
        return xdotool.readAllStandardOutput().split('\n').value(1).trimmed().toStdString(); // "Position: x,y (screen: 0)"
    };
    const std::string moved = position();
    // The frame announced late, as a window manager may; the window paints again.
    xcb_connection_t *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    const char name[] = "_NET_FRAME_EXTENTS";
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(x11, xcb_intern_atom(x11, 0, sizeof name - 1, name), nullptr), &std::free);
    const quint32 extents[] = {4, 4, 22, 4}; // left, right, top, bottom
    xcb_change_property(x11, XCB_PROP_MODE_REPLACE, xcb_window_t(send->winId()), atom->atom, XCB_ATOM_CARDINAL, 32, 4, extents);
    send->repaint();
    QCoreApplication::processEvents();
    plat::FrameMargins(send); // a round trip: the X server has taken every request before it
    EXPECT_EQ(position(), moved);
    for (QWidget *window : {static_cast<QWidget *>(main), send})
        EXPECT_TRUE(WaitUntil([&] { return !placing(window); }, 10000)) << window->objectName().toStdString();
}

// The registry editor asks with Yes and No in Japanese, as every dialog of the
// programs does: its buttons as Qt's accessibility names them (it logs each
// accessible object it makes).
TEST_F(DesktopTest, TheRegistryEditorAsksInJapanese)
{
    env.writeFile(QStringLiteral("keys.reg"), "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\ZK\\Kalvex]\r\n");
    QProcess regedit;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.accessibility.cache=true"));
    regedit.setProcessEnvironment(environment);
    regedit.start(BinPath(QStringLiteral("regedit")), {env.file(QStringLiteral("keys.reg"))});
    QString log;
    EXPECT_TRUE(WaitUntil([&] {
        log += QString::fromUtf8(regedit.readAllStandardError());
        return log.contains(QStringLiteral("name=\"はい(Y)\" role=Button")) &&
               log.contains(QStringLiteral("name=\"いいえ(N)\" role=Button"));
    })) << log.toStdString();
    regedit.kill();
    regedit.waitForFinished();
}

} // namespace
