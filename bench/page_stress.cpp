// Pages and pictures built to hurt the window that shows them, each sent as
// a TEL to a real Kalvex_L that runs under a 3 GB address-space cap on an X
// desktop of its own, and what showing it cost the program:
//   - the worst time its windows did not answer: a _NET_WM_PING, as a window
//     manager sends it, to its main window every 100 ms, and the longest
//     round trip (a ping still unanswered counts until the watch ends);
//   - the growth of its resident memory, and the most the content child
//     held (the child is a process of its own, under its own limits);
//   - whether it stayed up, and how long a SIGTERM then took to end it in
//     order (10 s allowed).
// Each input is shown by the receive window as it arrives; the page of
// nested tables also from the TEL log window (Shift+TEL, then Read). The
// sound page of 40 valid 4096x4096 PNGs (40 files) shows that a page within
// its budget still shows whole. The pictures a page names lie in the TEL
// folder as if they had come before it.
//
//   build/bin/page_stress [words]   every input, or those whose name holds one of the words
//
// It starts itself again in a network namespace of its own (the program's
// port 8011 is its own) on an X desktop of its own (tests/support/on-desktop:
// Xvfb and openbox). It takes about three minutes; nothing here fails: the
// figures are for reading.
#include "bench/BenchPeer.h"
#include "support/HostilePages.h"
#include "support/ProgramProcess.h"
#include "support/TempEnv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <poll.h>
#include <sys/resource.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

using namespace testsupport;

namespace {

constexpr rlim_t AddressSpaceCap = 3ULL * 1024 * 1024 * 1024;
constexpr int PingEveryMs = 100;
constexpr int WatchMs = 10000;
constexpr int CloseAllowedMs = 10000;

// ---- the desktop --------------------------------------------------------------------

// The X display as a window manager sees it: the managed windows, their
// names and processes, and pings to them.
class Desktop {
public:
    Desktop() : connection_(xcb_connect(nullptr, nullptr))
    {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        clientList_ = Atom("_NET_CLIENT_LIST");
        pidAtom_ = Atom("_NET_WM_PID");
        nameAtom_ = Atom("_NET_WM_NAME");
        utf8_ = Atom("UTF8_STRING");
        protocols_ = Atom("WM_PROTOCOLS");
        ping_ = Atom("_NET_WM_PING");
        // A window answers a ping by sending it back to the root window
        // (Qt: for the clients that take the root's structure events).
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
    }
    ~Desktop() { xcb_disconnect(connection_); }
    bool Usable() const { return !xcb_connection_has_error(connection_); }

    // A managed window of process pid whose name holds text; 0 when none
    // comes within 20 s.
    xcb_window_t FindWindow(pid_t pid, const QByteArray &text)
    {
        QElapsedTimer waited;
        waited.start();
        for (; waited.elapsed() < 20000; QThread::msleep(100)) {
            for (const xcb_window_t window : Property<xcb_window_t>(root_, clientList_, XCB_ATOM_WINDOW)) {
                const auto owner = Property<uint32_t>(window, pidAtom_, XCB_ATOM_CARDINAL);
                const auto name = Property<char>(window, nameAtom_, utf8_);
                if (!owner.empty() && pid_t(owner[0]) == pid && QByteArray(name.data(), qsizetype(name.size())).contains(text))
                    return window;
            }
        }
        return 0;
    }

    // Pings window every PingEveryMs until stop is set; the longest round
    // trip in ms, an unanswered ping counting until the end.
    qint64 PingUntil(xcb_window_t window, const std::atomic<bool> &stop)
    {
        std::map<uint32_t, qint64> pending; // serial -> when sent
        QElapsedTimer clock;
        clock.start();
        qint64 worst = 0, nextPing = 0;
        uint32_t serial = 0;
        while (!stop) {
            if (clock.elapsed() >= nextPing) {
                SendPing(window, ++serial);
                pending[serial] = clock.elapsed();
                nextPing += PingEveryMs;
            }
            pollfd wait{xcb_get_file_descriptor(connection_), POLLIN, 0};
            ::poll(&wait, 1, int(std::max<qint64>(nextPing - clock.elapsed(), 1)));
            while (xcb_generic_event_t *event = xcb_poll_for_event(connection_)) {
                if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    const auto *message = reinterpret_cast<xcb_client_message_event_t *>(event);
                    if (message->type == protocols_ && message->data.data32[0] == ping_)
                        if (const auto sent = pending.find(message->data.data32[1]); sent != pending.end()) {
                            worst = std::max(worst, clock.elapsed() - sent->second);
                            pending.erase(sent);
                        }
                }
                std::free(event);
            }
        }
        for (const auto &[number, sent] : pending)
            worst = std::max(worst, clock.elapsed() - sent);
        return worst;
    }

private:
    xcb_atom_t Atom(const char *name)
    {
        const xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection_, 0, uint16_t(std::strlen(name)), name);
        xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection_, cookie, nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    }

    template <typename Item>
    std::vector<Item> Property(xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
    {
        const xcb_get_property_cookie_t cookie = xcb_get_property(connection_, 0, window, property, type, 0, 4096);
        xcb_get_property_reply_t *reply = xcb_get_property_reply(connection_, cookie, nullptr);
        std::vector<Item> items;
        if (reply) {
            const auto *data = static_cast<const Item *>(xcb_get_property_value(reply));
            items.assign(data, data + xcb_get_property_value_length(reply) / int(sizeof(Item)));
        }
        std::free(reply);
        return items;
    }

    void SendPing(xcb_window_t window, uint32_t serial)
    {
        xcb_client_message_event_t ping{};
        ping.response_type = XCB_CLIENT_MESSAGE;
        ping.format = 32;
        ping.window = window;
        ping.type = protocols_;
        ping.data.data32[0] = ping_;
        ping.data.data32[1] = serial; // in place of a time: older than any, so it changes nothing
        ping.data.data32[2] = window;
        xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&ping));
        xcb_flush(connection_);
    }

    xcb_connection_t *connection_;
    xcb_window_t root_ = 0;
    xcb_atom_t clientList_, pidAtom_, nameAtom_, utf8_, protocols_, ping_;
};

// Runs xdotool with args; true when it did.
bool XDoTool(const QStringList &args)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), args);
    return xdotool.waitForFinished(30000) && xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

// ---- memory ------------------------------------------------------------------------------

// A field of /proc/PID/status in kB; -1 when the process is gone.
qint64 StatusKb(pid_t pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').first().toLongLong();
    return -1;
}

QList<pid_t> Children(pid_t pid)
{
    QList<pid_t> children;
    QFile list(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
    if (list.open(QIODevice::ReadOnly))
        for (const QByteArray &child : list.readAll().split(' '))
            if (!child.trimmed().isEmpty())
                children.append(pid_t(child.trimmed().toInt()));
    return children;
}

// Samples the program's resident memory and that of its children, and when
// children ran, until stopped.
class MemoryWatch {
public:
    explicit MemoryWatch(pid_t pid) : pid_(pid), base_(StatusKb(pid, "VmRSS:")), peak_(base_)
    {
        clock_.start();
        thread_ = std::thread([this] {
            for (; !stop_; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
                peak_ = std::max(peak_.load(), StatusKb(pid_, "VmRSS:"));
                for (const pid_t child : Children(pid_)) {
                    childPeak_ = std::max(childPeak_.load(), StatusKb(child, "VmHWM:"));
                    if (childFrom_ < 0)
                        childFrom_ = clock_.elapsed();
                    childUntil_ = clock_.elapsed();
                }
            }
        });
    }
    ~MemoryWatch() { Stop(); }
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    qint64 GrowthMb() const { return (peak_ - base_) / 1024; }
    // What the content child took: how long it ran and the most it held.
    QByteArray Child() const
    {
        if (childFrom_ < 0)
            return "no content child";
        return QStringLiteral("the content child ran %1 s and held at most %2 MB")
            .arg((childUntil_ - childFrom_) / 1000.0, 0, 'f', 1)
            .arg(childPeak_ / 1024)
            .toLatin1();
    }

private:
    const pid_t pid_;
    const qint64 base_;
    QElapsedTimer clock_;
    std::atomic<qint64> peak_, childPeak_{0}, childFrom_{-1}, childUntil_{-1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- the inputs ------------------------------------------------------------------------------

struct Input {
    const char *name;
    std::map<QString, QByteArray> pictures; // in the TEL folder beforehand
    QByteArray tel;                         // a text TEL, or with fileName a file TEL
    QString fileName;
    bool fromTelLog = false;                // shown again by the TEL log window
    int endSignal = 0;                      // sent to the program while the page is prepared
};

// 40 valid 4096x4096 PNGs, each its own file (each one decoded).
std::map<QString, QByteArray> SoundPictures(QByteArrayList &names)
{
    std::map<QString, QByteArray> pictures;
    for (int i = 1; i <= 40; ++i) {
        names.append("big" + QByteArray::number(i) + ".png");
        pictures[QString::fromLatin1(names.last())] = PngOf(4096, 4096, qRgb(i * 6, 255 - i * 6, 128));
    }
    return pictures;
}

std::vector<Input> Inputs()
{
    const QByteArray carriedGif = "data:image/gif;base64," + GifBomb().toBase64();
    const QString page = QStringLiteral("page.html");
    QByteArrayList sound;
    const std::map<QString, QByteArray> soundPictures = SoundPictures(sound);
    return {
        {"broken 4096x4096 PNG named 100 times", {{QStringLiteral("a.png"), ShortPng(PngOf(4096, 4096))}},
         PictureNamingPage(Numbered("a.png", 100)), page},
        {"5790x5790 PNG in an ICO named 40 times", {{QStringLiteral("i.ico"), IcoHolding(PngOf(5790, 5790))}},
         PictureNamingPage(Numbered("i.ico", 40)), page},
        {"35-byte GIF bomb named 150 times", {{QStringLiteral("g.gif"), GifBomb()}},
         PictureNamingPage(Numbered("g.gif", 150)), page},
        {"text TEL of 600 data: GIF bombs", {}, PictureNamingPage(QByteArrayList(600, carriedGif)), {}},
        {"text TEL of 22 nested tables", {}, NestedTables(22), {}},
        {"text TEL of 200 rules over 200 divs", {}, StyleRulesOverBlocks(200), {}},
        {"30 MB page of <p>x</p>", {}, Paragraphs(30 * 1024 * 1024), QStringLiteral("big30.html")},
        {"text TEL of 22 nested tables, then the TEL log window", {}, NestedTables(22), {}, true},
        {"sound page of 40 valid 4096x4096 PNGs", soundPictures, PictureNamingPage(sound), page},
        {"broken PNG named 100 times, SIGTERM while it is prepared", {{QStringLiteral("a.png"), ShortPng(PngOf(4096, 4096))}},
         PictureNamingPage(Numbered("a.png", 100)), page, false, SIGTERM},
        {"broken PNG named 100 times, SIGKILL while it is prepared", {{QStringLiteral("a.png"), ShortPng(PngOf(4096, 4096))}},
         PictureNamingPage(Numbered("a.png", 100)), page, false, SIGKILL},
    };
}

// ---- one run --------------------------------------------------------------------------

bool SendTel(const TempFolder &folder, const Input &input)
{
    const QString body = folder.file(QStringLiteral("to-send"));
    folder.writeFile(QStringLiteral("to-send"), input.tel);
    QStringList args;
    if (!input.fileName.isEmpty())
        args << QStringLiteral("--as-file") << input.fileName;
    args << QStringLiteral("127.0.0.1") << body;
    QProcess send;
    send.start(BinPath(QStringLiteral("tel_send")), args);
    const bool sent = send.waitForFinished(120000) && send.exitStatus() == QProcess::NormalExit && send.exitCode() == 0;
    if (!sent)
        std::printf("    tel_send failed: %s\n", send.readAllStandardError().trimmed().constData());
    return sent;
}

// Shift alone arms the main window's TEL button, which then opens the TEL
// log window; its Read button, which has the focus, opens the last page's
// first TEL.
bool ReadInTelLog(xcb_window_t main)
{
    const QString window = QString::number(main);
    return XDoTool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), window})
        && XDoTool({QStringLiteral("key"), QStringLiteral("shift")})
        // From the host name: Lookup, Clear, TEL.
        && XDoTool({QStringLiteral("key"), QStringLiteral("Tab"), QStringLiteral("Tab"), QStringLiteral("Tab"),
                    QStringLiteral("space")})
        && XDoTool({QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"), QStringLiteral("TEL Log"),
                    QStringLiteral("windowactivate"), QStringLiteral("--sync"), QStringLiteral("key"), QStringLiteral("space")});
}

// The machine's load, which the figures depend on (the child decodes on every core).
QByteArray LoadAverage()
{
    QFile load(QStringLiteral("/proc/loadavg"));
    return load.open(QIODevice::ReadOnly) ? load.readAll().split(' ').first() : QByteArray("?");
}

// The content children of the program once one runs (within 10 s).
QList<pid_t> RunningChildren(pid_t pid)
{
    QElapsedTimer waited;
    waited.start();
    QList<pid_t> children;
    while ((children = Children(pid)).isEmpty() && waited.elapsed() < 10000)
        QThread::msleep(10);
    return children;
}

// A process that has ended (a zombie waits only to be reaped).
bool Ended(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    return line.mid(line.lastIndexOf(')') + 2, 1) == "Z";
}

// Ends the program with the signal and says how that went: SIGTERM should
// close it in order within CloseAllowedMs.
void End(QProcess &process, int signal)
{
    const pid_t pid = pid_t(process.processId());
    QElapsedTimer closing;
    closing.start();
    ::kill(pid, signal);
    const bool closed = process.waitForFinished(CloseAllowedMs);
    if (!closed) {
        ::kill(pid, SIGKILL);
        process.waitForFinished();
    }
    std::printf("    stayed up; %s: %s after %.1f s%s\n", signal == SIGTERM ? "SIGTERM" : "SIGKILL",
                closed ? "ended" : "STILL RUNNING, killed", closing.elapsed() / 1000.0,
                signal == SIGTERM && process.exitStatus() != QProcess::NormalExit ? " (crashed)" : "");
}

void Run(const Input &input)
{
    std::printf("%s (load average %s)\n", input.name, LoadAverage().constData());
    TempFolder folder;
    ProgramProcess program(folder);
    for (const auto &[name, bytes] : input.pictures)
        folder.writeFile(QStringLiteral("Telegram/") + name, bytes);
    const std::unique_ptr<QProcess> process = program.start();
    const pid_t pid = pid_t(process->processId());
    Desktop desktop;
    const xcb_window_t main = desktop.Usable() ? desktop.FindWindow(pid, "Main Window") : 0;
    if (!program.waitUntilUp() || !main) {
        std::printf("    Kalvex_L did not come up on the desktop\n");
        return;
    }
    QThread::msleep(1000); // start-up's last work done
    MemoryWatch memory(pid);
    std::atomic<bool> stop{false};
    std::atomic<qint64> worst{0};
    std::thread pinging([&] { worst = desktop.PingUntil(main, stop); });
    const bool sent = SendTel(folder, input);
    if (sent && input.fromTelLog) {
        QThread::msleep(3000); // the receive window has shown it
        if (!ReadInTelLog(main))
            std::printf("    the TEL log window could not be opened\n");
    }
    const QList<pid_t> preparing = sent && input.endSignal ? RunningChildren(pid) : QList<pid_t>();
    QThread::msleep(input.endSignal ? 300 : WatchMs);
    stop = true;
    pinging.join();
    memory.Stop();
    std::printf("    worst time without an answer: %lld ms; RSS growth: %lld MB; %s\n", worst.load(),
                memory.GrowthMb(), memory.Child().constData());
    if (process->state() != QProcess::Running) {
        std::printf("    Kalvex_L ENDED: %s, status %d\n",
                    process->exitStatus() == QProcess::NormalExit ? "normal exit" : "crashed", process->exitCode());
        return;
    }
    End(*process, input.endSignal ? input.endSignal : SIGTERM);
    if (input.endSignal) {
        QElapsedTimer waited;
        waited.start();
        while (!std::all_of(preparing.begin(), preparing.end(), Ended) && waited.elapsed() < 5000)
            QThread::msleep(10);
        std::printf("    the content child preparing the page: %s\n",
                    preparing.isEmpty() ? "NONE RAN"
                    : std::all_of(preparing.begin(), preparing.end(), Ended)
                        ? qPrintable(QStringLiteral("ended %1 ms after the program").arg(waited.elapsed()))
                        : "STILL RUNNING 5 s after the program");
    }
}

// Starts this program again on a desktop of its own (on-desktop, of the
// tests' support), unless it runs on one already.
void EnterOwnDesktop(int argc, char **argv)
{
    constexpr char Inside[] = "KALVEX_BENCH_DESKTOP";
    if (qEnvironmentVariableIsSet(Inside))
        return;
    ::setenv(Inside, "1", 1);
    std::vector<char *> args = {const_cast<char *>(KALVEX_ON_DESKTOP), argv[0]};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(KALVEX_ON_DESKTOP, args.data());
    std::perror(KALVEX_ON_DESKTOP);
    std::exit(1);
}

} // namespace

int main(int argc, char **argv)
{
    benchpeer::EnterOwnNamespace(argc, argv, "-rn");
    EnterOwnDesktop(argc, argv);
    const rlimit cap{AddressSpaceCap, AddressSpaceCap};
    if (::setrlimit(RLIMIT_AS, &cap) != 0)
        std::perror("RLIMIT_AS");
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("Kalvex_L under a %llu GB address-space cap; pings every %d ms, each input watched %d s\n",
                static_cast<unsigned long long>(AddressSpaceCap >> 30), PingEveryMs, WatchMs / 1000);
    const QStringList words = app.arguments().mid(1);
    for (const Input &input : Inputs()) {
        const QString name = QString::fromLatin1(input.name);
        if (words.isEmpty() || std::any_of(words.begin(), words.end(), [&](const QString &w) { return name.contains(w); }))
            Run(input);
    }
    return 0;
}
