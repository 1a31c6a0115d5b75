// The TEL log window: paging, search, the reader view, erase and compaction
// of the pair in use while TELs arrive, changing to another pair, and records
// that point outside their files.
#include "core/BCommon.h"
#include "core/BLookup.h"
#include "core/BRegistr.h"
#include "core/RichView.h"
#include "platform/DayDate.h"
#include "platform/PairReplace.h"
#include "platform/RecordFile.h"
#include "platform/WinSock.h"
#include "support/HeadPane.h"
#include "support/HostilePages.h"
#include "support/MainWindow.h"
#include "support/Modals.h"
#include "support/TempEnv.h"
#include "support/Typing.h"
#include "support/Wait.h"
#include "tel/BRecvTel.h"
#include "tel/BTelLog.h"
#include "tel/BTelServ.h"
#include "ui_BLookup.h"
#include "ui_BTelLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMessageBox>
#include <QPageSize>
#include <QPlainTextEdit>
#include <QPrinter>
#include <QPushButton>
#include <QScopeGuard>
#include <QStatusBar>
#include <QTest>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <limits>
#include <string_view>
#include <thread>

namespace {

const QDateTime BaseDay(QDate(2026, 1, 1), QTime(12, 0));

// A pair written record by record as the program would have stored it.
struct PairWriter {
    // The pair whose data file and text file are written.
    TelLogPair pair;
    // Bodies of the text TELs, appended one after another in the order they were added.
    QByteArray text;
    // Encoded records in file order; element 0 is always the header, so the first TEL added gets
    // number 1.
    std::vector<QByteArray> images;

    explicit PairWriter(const TelLogPair &p) : pair(p) { images.push_back(MakeHeaderRecord(p.name).encode()); }

    // Numbers each record by its position after the header. A text TEL gets Start at the current
    // end of the text and Bytes from its body, so bodies lie back to back: "body 1" (6 bytes)
    // starts at 0 and "body 2" at 6. A file TEL keeps its own Start and Bytes and adds nothing to
    // the text. Returns a reference to the copy kept in last.
    MessageRecord &add(MessageRecord r, const QByteArray &body = {})
    {
        r.Number = qint32(images.size());
        if (!(r.Flags & MessageRecord::FileFlag)) {
            r.Start = qint32(text.size());
            r.Bytes = qint32(body.size());
            text += body;
        }
        images.push_back(r.encode());
        return last = r;
    }
    // Stores the record exactly as given, keeping its own Number, Start and Bytes, so a record can
    // point anywhere.
    void addRaw(const MessageRecord &r) { images.push_back(r.encode()); }
    // Creates the folder, then writes the records in order to the data file and the collected
    // bodies to the text file, replacing any earlier contents. ASSERT_TRUE only leaves this
    // function on failure, so callers go on running.
    void write() const
    {
        QDir().mkpath(pair.folder);
        QFile data(pair.dataFile()), txt(pair.textFile());
        ASSERT_TRUE(data.open(QIODevice::WriteOnly) && txt.open(QIODevice::WriteOnly));
        for (const QByteArray &image : images)
            data.write(image);
        txt.write(text);
    }
    // Copy of the most recent record passed to add.
    MessageRecord last;
};

// The address follows the TEL number, so TEL 200 gets 10.0.0.200. The handle is H plus the number
// and the date is BaseDay plus that many days, which lets searches by address, date or handle map
// back to one record. Start and Bytes are left for PairWriter::add.
MessageRecord TextTel(int i, bool received)
{
    MessageRecord r;
    r.Title = QLatin1String(received ? TelTitle::RecvText : TelTitle::SendText);
    r.Address = plat::inet_addr(QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256));
    r.Handle = QStringLiteral("H%1").arg(i);
    r.DateTime = plat::ToDayDate(BaseDay.addDays(i));
    return r;
}

// Bytes is fixed at 4. Because FileFlag is set, PairWriter::add keeps this value and writes no
// body.
MessageRecord FileTel(int i, const QString &name)
{
    MessageRecord r = TextTel(i, true);
    r.Title = TelTitle::RecvFile(QStringLiteral("   1.000"));
    r.Flags = MessageRecord::FileFlag;
    r.FileName = name;
    r.Bytes = 4;
    return r;
}

MessageRecord StayTel(int i)
{
    MessageRecord r = TextTel(i, true);
    r.Title = TelTitle::RecvStayText;
    r.Flags = MessageRecord::StayFlag;
    r.UserId = QStringLiteral("USER0001");
    return r;
}

// The compaction check rebuilds each expected body from the number in its handle with this same
// function.
QByteArray Body(int i)
{
    return QStringLiteral("body %1").arg(i).toLatin1();
}

class TelLogWindow : public testsupport::TempEnvTest {
protected:
    void SetUp() override
    {
        // Each test gets its own main window in the temporary environment and a fresh log form.
        main = testsupport::StartMainWindow(env);
        main->ui->LockCheckBox->setChecked(true); // arriving TELs are only counted
        TelFollowUp = {};
        form = new TBTelLogForm();
        ui = form->ui.get();
    }
    void TearDown() override
    {
        // The form is deleted before the main window it was created under.
        delete form;
        delete main;
    }

    TelLogPair inUse() const { return {TelegDirectory, TelegFileName}; }
    // Rows are 1-based here, as CurrentRow reports them, so row 1 is grid row 0.
    QString cell(int row, int column) const { return ui->TelegGrid->item(row - 1, column)->text(); }
    QString status() const { return ui->RecvStatusBar->currentMessage(); }
    // Joins the head memo and the body, so one check can find text in either part.
    QString richText() const { return ui->TelLogRich->Memo()->toPlainText() + ui->TelLogRich->Rich()->toPlainText(); }
    void click(QPushButton *button)
    {
        ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Shift is tapped alone before the click; with Next this jumps to the last row.
    void shiftClick(QPushButton *button)
    {
        testsupport::TapModifierAlone(form, Qt::Key_Shift);
        click(button);
    }
    void search(QRadioButton *option, const QString &text, bool up)
    {
        QTest::mouseClick(option, Qt::LeftButton);
        QTest::mouseClick(up ? ui->UpDirection : ui->DownDirection, Qt::LeftButton);
        QTest::keyClicks(ui->OptionEdit, text);
        click(ui->OKButton);
    }
    // Both edits are cleared first because keyClicks appends to existing text.
    void changeTo(const QString &folder, const QString &name)
    {
        ui->FolderEdit->clear();
        QTest::keyClicks(ui->FolderEdit, folder);
        ui->FileEdit->clear();
        QTest::keyClicks(ui->FileEdit, name);
        click(ui->ChangeButton);
    }
    // The Yes answer for the modal named CompactQuestion is registered before the click, which
    // blocks while the question is open. done() confirms the question was actually asked.
    void compact()
    {
        testsupport::ModalAnswers answers;
        answers.then(QStringLiteral("CompactQuestion"), testsupport::PressButton(QMessageBox::Yes));
        click(ui->UpdateButton);
        EXPECT_TRUE(answers.done());
    }

    TBLookupForm *main = nullptr;
    TBTelLogForm *form = nullptr;
    Ui::TBTelLogForm *ui = nullptr;
};

// 250 TELs browsed, searched, read, marked, compacted while TELs arrive, then
// another pair taken and two refused.
TEST_F(TelLogWindow, BrowseSearchEraseCompactAndChange)
{
    // TELs 5, 10 and 11 are file TELs, and TEL 11 also names file10.bin. TELs 12 and 13 are
    // pictures and 200 is a Stay TEL. Every other TEL is sent when its number divides by 3 and
    // received otherwise.
    PairWriter log(inUse());
    for (int i = 1; i <= 250; ++i) {
        if (i == 5 || i == 10 || i == 11) // 11 took the name that erased 10 frees
            log.add(FileTel(i, QStringLiteral("file%1.bin").arg(std::min(i, 10))));
        else if (i == 12 || i == 13)
            log.add(FileTel(i, QStringLiteral("pic%1.bmp").arg(i)));
        else if (i == 200)
            log.add(StayTel(i), Body(i));
        else
            log.add(TextTel(i, i % 3 != 0), Body(i));
    }
    log.write();
    // file5.bin is named only by TEL 5, which gets erased. file10.bin is named by TEL 10, which
    // gets erased, and by TEL 11, which is kept.
    env.writeFile(QStringLiteral("Telegram/file5.bin"), "gone");
    env.writeFile(QStringLiteral("Telegram/file10.bin"), "kept");
    // Only pic12.bmp is written as a real image; pic13.bmp never exists, so TEL 13 reports its
    // file as gone.
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(env.file(QStringLiteral("Telegram/pic12.bmp")), "BMP"));
    TelegPointer = 241;
    // The received TELs from 241 to 250 are 241, 242, 244, 245, 247, 248 and 250; 243, 246 and 249
    // are sent.
    WaitingTels = 7; // the received ones of 241 .. 250

    form->show();
    ASSERT_EQ(form->Count(), 250);
    // A page holds 200 rows, so the last page of 250 records starts at record 51.
    EXPECT_EQ(ui->TelegGrid->rowCount(), 200);
    EXPECT_EQ(cell(1, 0), QStringLiteral("00051"));
    EXPECT_EQ(form->CurrentRow(), 1);
    EXPECT_EQ(ui->TelegGrid->horizontalHeaderItem(7)->text(), QStringLiteral("FileName"));
    EXPECT_EQ(cell(150, 2), QStringLiteral("USER0001 : 10.0.0.200"));
    // Row 150 is record 200, whose body "body 200" is 8 bytes, shown zero-padded to nine digits.
    EXPECT_EQ(cell(150, 6), QStringLiteral("000000008"));

    // Paging: Last from row 1 goes to the page before, Shift+Next to the last row.
    click(ui->LastButton);
    // The page before starts at record 1, and row 50 is record 50, just ahead of record 51.
    EXPECT_EQ(form->FirstRecord(), 1);
    EXPECT_EQ(form->CurrentRow(), 50);
    shiftClick(ui->NextButton);
    EXPECT_EQ(form->FirstRecord(), 51);
    EXPECT_EQ(form->CurrentRow(), 200);
    click(ui->NextButton);
    EXPECT_EQ(status(), QStringLiteral("... Nothing More TEL ..."));
    form->GoToRecord(210);
    // Record 210 stays on the page that starts at 51, in row 210 - 51 + 1 = 160.
    EXPECT_EQ(form->FirstRecord(), 51);
    EXPECT_EQ(form->CurrentRow(), 160);

    // Search by number, date both ways, address.
    search(ui->NumberOption, QStringLiteral("7"), false);
    // The absolute record number is FirstRecord + CurrentRow - 1.
    EXPECT_EQ(form->FirstRecord() + form->CurrentRow() - 1, 7);
    search(ui->DateOption, plat::FormatShortDate(BaseDay.addDays(130)), false);
    EXPECT_EQ(form->FirstRecord() + form->CurrentRow() - 1, 130);
    search(ui->DateOption, plat::FormatShortDate(BaseDay.addDays(100)), true);
    EXPECT_EQ(form->FirstRecord() + form->CurrentRow() - 1, 99);
    search(ui->IpAddressOption, QStringLiteral("10.0.0.180"), false);
    EXPECT_EQ(form->FirstRecord() + form->CurrentRow() - 1, 180);
    // A trailing space in the address still matches. Searching up from record 180 finds record 180
    // itself.
    search(ui->IpAddressOption, QStringLiteral("10.0.0.180 "), true);
    EXPECT_EQ(form->FirstRecord() + form->CurrentRow() - 1, 180);

    // The reader view follows Next; a Stay TEL shows its user; print to PDF.
    click(ui->SwitchButton);
    EXPECT_EQ(ui->SwitchButton->text(), QStringLiteral("List"));
    EXPECT_TRUE(richText().contains(QStringLiteral("Number   : 00180")));
    EXPECT_EQ(ui->TelLogRich->Rich()->toPlainText(), QStringLiteral("body 180"));
    EXPECT_TRUE(testsupport::HeadShowsAllLines(ui->TelLogRich));
    EXPECT_EQ(ui->UpdateButton->text(), QStringLiteral("Print"));
    // Printing goes to a PDF file in the temporary folder, so no printer is needed.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(env.file(QStringLiteral("tel.pdf")));
    ui->TelLogRich->PrintTo(printer);
    EXPECT_GT(QFileInfo(printer.outputFileName()).size(), 0);
    // Next from record 199 lands on record 200, the Stay TEL, whose head must show the user ID.
    form->GoToRecord(199);
    click(ui->NextButton);
    EXPECT_TRUE(richText().contains(QStringLiteral("User ID  : USER0001")));
    EXPECT_TRUE(richText().contains(QStringLiteral("IP Addr  : 10.0.0.200")));
    EXPECT_TRUE(richText().contains(QStringLiteral("Handle   : H200")));
    EXPECT_TRUE(testsupport::HeadShowsAllLines(ui->TelLogRich));
    click(ui->SwitchButton);

    // A received picture shows inside; one no longer there is said so.
    ImageViewer = ViewingDirect = true;
    form->GoToRecord(12);
    click(ui->SwitchButton);
    EXPECT_TRUE(richText().contains(QStringLiteral("File Name << pic12.bmp >>")));
    EXPECT_TRUE(ui->RecvSImage->isVisibleTo(form));
    EXPECT_EQ(status(), env.file(QStringLiteral("Telegram/pic12.bmp")));
    // Record 13 names pic13.bmp, which was never written.
    click(ui->NextButton);
    EXPECT_FALSE(ui->RecvSImage->isVisibleTo(form));
    EXPECT_EQ(status(), QStringLiteral("Deleted the File."));
    click(ui->SwitchButton);

    // Erase marks: toggled twice is no mark; 5 and 10 lie before the
    // pointer, 245 is unread, 246 is a sent one after the pointer.
    for (int n : {5, 6, 6, 10, 245, 246}) {
        form->GoToRecord(n);
        click(ui->EraseButton);
    }
    form->GoToRecord(6);
    // Record 6 is a sent TEL (6 divides by 3), and its title stays unchanged.
    EXPECT_EQ(cell(6, 1), QLatin1String(TelTitle::SendText));
    form->GoToRecord(245);
    EXPECT_EQ(cell(form->CurrentRow(), 1), QStringLiteral("<<Erased>>"));

    // TELs keep arriving while the pair is compacted: none is lost.
    std::atomic<int> stored{0};
    // StoreTel runs on another thread while compact() runs here. Each late TEL has a 6-byte body,
    // "late!!", and each success is counted.
    std::thread sender([&] {
        for (int i = 0; i < 20; ++i) {
            MessageRecord r;
            r.Title = TelTitle::RecvText;
            r.Bytes = 6;
            HostRecord peer;
            peer.IpAddress = QStringLiteral("192.168.9.9");
            peer.Handle = QStringLiteral("late%1").arg(i);
            stored += StoreTel(peer, r, "late!!") ? 1 : 0;
        }
    });
    compact();
    sender.join();
    ASSERT_EQ(stored, 20);
    // Lets queued events run before the counters and the main window label are read.
    QCoreApplication::processEvents();

    const auto tels = testsupport::StoredTels();
    // 250 TELs, minus the 4 erased, plus the 20 stored during compaction.
    ASSERT_EQ(tels.size(), 250u - 4 + 20);
    const QByteArray text = env.readFile(QStringLiteral("Telegram/Teleg000.txt"));
    qint64 offset = 0;
    int late = 0;
    // Checks four things: numbers run from 1 without gaps, record 245 is gone, text bodies are
    // back to back from offset 0, and each body matches its handle. H plus a number gives Body of
    // that number; every other handle gives "late!!".
    for (size_t k = 0; k < tels.size(); ++k) {
        const MessageRecord &r = tels[k];
        EXPECT_EQ(r.Number, qint32(k + 1));
        EXPECT_NE(r.Handle, QStringLiteral("H245"));
        late += r.Handle.startsWith(QStringLiteral("late")) ? 1 : 0;
        if (r.Flags & MessageRecord::FileFlag)
            continue;
        EXPECT_EQ(r.Start, offset) << r.Number;
        const QByteArray expected = r.Handle.startsWith(QLatin1Char('H')) ? Body(r.Handle.mid(1).toInt()) : "late!!";
        EXPECT_EQ(text.mid(r.Start, r.Bytes), expected);
        offset += r.Bytes;
    }
    // No bytes are left in the text file beyond the kept bodies.
    EXPECT_EQ(offset, text.size());
    EXPECT_EQ(late, 20);
    EXPECT_FALSE(QFile::exists(env.file(QStringLiteral("Telegram/file5.bin"))));
    // file10.bin survives because record 11 still names it.
    EXPECT_TRUE(QFile::exists(env.file(QStringLiteral("Telegram/file10.bin"))));
    EXPECT_FALSE(QFile::exists(env.file(QStringLiteral("Telegram/.kalvex-work"))));
    // The two erased records before the pointer, 5 and 10, move it down by two.
    EXPECT_EQ(TelegPointer, 241 - 2);
    // The 20 late TELs are added and only the unread received record 245 is removed. Erasing the
    // sent record 246 changes nothing.
    EXPECT_EQ(WaitingTels, 7 + 20 - 1);
    EXPECT_EQ(main->ui->RecvNumLabel->text(), QStringLiteral("[ 26 ]"));
    // At least the 246 kept records; more if late TELs were stored before the form reloaded.
    EXPECT_GE(form->Count(), 250 - 4); // and the late TELs stored before it reloaded

    // Another pair: taken when its header names it, compacted without
    // touching the counters of the pair in use.
    const QString other = env.file(QStringLiteral("other"));
    PairWriter second({other, QStringLiteral("Teleg001")});
    for (int i = 1; i <= 3; ++i)
        second.add(TextTel(i, true), Body(i));
    second.write();
    // The folder is given with a trailing slash and is still accepted.
    changeTo(other + QStringLiteral("/"), QStringLiteral("Teleg001"));
    EXPECT_EQ(form->Pair().name, QStringLiteral("Teleg001"));
    EXPECT_EQ(form->Count(), 3);
    form->GoToRecord(1);
    click(ui->EraseButton);
    compact();
    EXPECT_EQ(form->Count(), 2);
    // Compacting the other pair leaves the counters of the pair in use at 239 and 26.
    EXPECT_EQ(TelegPointer, 239);
    EXPECT_EQ(WaitingTels, 26);

    // Refused: a header naming another pair, a pair without its text file.
    PairWriter wrong({other, QStringLiteral("Wrong")});
    // The header names Teleg001 while the files are named Wrong, so the change is refused and the
    // form keeps Teleg001.
    wrong.images[0] = MakeHeaderRecord(QStringLiteral("Teleg001")).encode();
    wrong.write();
    changeTo(other, QStringLiteral("Wrong"));
    EXPECT_EQ(form->Pair().name, QStringLiteral("Teleg001"));
    // The pair in use reached through a link to its folder is still the pair in use.
    ASSERT_TRUE(QFile::link(TelegDirectory, env.file(QStringLiteral("linked"))));
    changeTo(env.file(QStringLiteral("linked")), QStringLiteral("Teleg000"));
    EXPECT_TRUE(form->Pair().inUse());
    // Without its text file Teleg001 is refused. The form keeps Teleg000, the pair taken through
    // the link.
    QFile::remove(other + QStringLiteral("/Teleg001.txt"));
    changeTo(other, QStringLiteral("Teleg001"));
    EXPECT_EQ(form->Pair().name, QStringLiteral("Teleg000"));
    EXPECT_EQ(ui->FileEdit->text(), QStringLiteral("Teleg000"));
    EXPECT_FALSE(ui->ChangeButton->isEnabled());
}

// Records that point outside the text file or name files outside the
// folder: an error line or a status text, bounded compaction, nothing
// outside the folder deleted.
TEST_F(TelLogWindow, HostileRecords)
{
    // One hostile record: where it points, whether it is a file TEL and what is expected.
    struct Case {
        const char *what;
        qint32 start, bytes;
        bool file;        // a received file TEL named fileName
        QString fileName;
        QString shown;    // in the reader view or the status bar
        qint32 keptBytes; // text bytes after compaction
    };
    const QString outside = QStringLiteral("lies outside");
    const QString badName = QStringLiteral("*** Bad File Name");
    // A page whose layout would hold the window for minutes.
    const QByteArray nested = NestedTables(22);
    // "HELLOWORLD" is 10 bytes, so the nested page starts at offset 10 of the text.
    const QByteArray logText = "HELLOWORLD" + nested;
    const QString asText = QStringLiteral("*** The page is shown as text: its layout takes too long\ndeep");
    const Case cases[] = {
        {"body inside", 0, 5, false, {}, QStringLiteral("HELLO"), 5},
        {"negative start", -5, 10, false, {}, outside, 5},
        {"past the end", qint32(logText.size()) - 2, 10, false, {}, outside, 2},
        {"huge bytes", 0, std::numeric_limits<qint32>::max(), false, {}, outside, 10},
        {"start far beyond", 1 << 30, 5, false, {}, outside, 0},
        {"negative bytes", 2, -1, false, {}, outside, 0},
        {"parent folder", 0, 4, true, QStringLiteral("../sentinel.bin"), badName, 0},
        {"sub folder", 0, 4, true, QStringLiteral("sub/sentinel.bin"), badName, 0},
        {"dot dot", 0, 4, true, QStringLiteral(".."), badName, 0},
        {"empty", 0, 4, true, QString(), badName, 0},
        {"a folder", 0, 4, true, QStringLiteral("adir"), {}, 0},
        {"nested tables", 10, qint32(nested.size()), false, {}, asText, qint32(nested.size())},
    };
    PairWriter log(inUse());
    log.text = logText;
    int n = 0;
    for (const Case &c : cases) {
        // Records are numbered 1, 2, … in case order, so the later loop reaches case k with
        // GoToRecord(k).
        MessageRecord r = c.file ? FileTel(++n, c.fileName) : TextTel(++n, true);
        r.Start = c.start;
        r.Bytes = c.bytes;
        r.Number = n;
        // Only the nested-tables case is flagged as HTML, so only it is laid out as a page.
        if (c.shown == asText)
            r.Flags = MessageRecord::HtmlFlag;
        log.addRaw(r);
    }
    log.write();
    // Files outside the folder, in a subfolder, and a folder named adir: compaction must delete
    // none of them.
    env.writeFile(QStringLiteral("sentinel.bin"), "keep");
    env.writeFile(QStringLiteral("Telegram/sub/sentinel.bin"), "keep");
    QDir(env.file(QStringLiteral("Telegram"))).mkdir(QStringLiteral("adir"));

    form->show();
    ASSERT_EQ(form->Count(), qint64(std::size(cases)));
    for (int k = 1; k <= int(std::size(cases)); ++k) {
        const Case &c = cases[k - 1];
        SCOPED_TRACE(c.what);
        form->GoToRecord(k);
        click(ui->SwitchButton);
        // Waits up to 60 seconds for the page preparation to finish before reading what is shown.
        EXPECT_TRUE(testsupport::WaitUntil([&] { return !form->HtmlControl->Preparing(); }, 60000));
        const QString page = form->HtmlControl->isVisible() ? form->HtmlControl->toPlainText() : QString();
        // The expected text may appear in the reader view, at the start of the status bar, or as
        // the whole page text. An empty expectation, as for the folder case, checks nothing.
        EXPECT_TRUE(c.shown.isEmpty() || richText().contains(c.shown) || status().startsWith(c.shown) || page == c.shown)
            << richText().toStdString() << status().toStdString() << page.toStdString();
        if (c.shown == outside) {
            // A body pointing out of range must show no bytes from the text file.
            EXPECT_FALSE(ui->TelLogRich->Rich()->toPlainText().contains(QStringLiteral("HELLO")));
        }
        click(ui->SwitchButton);
        // File TELs are erased after viewing, so compaction removes their records but must not
        // delete the files they name.
        if (c.file)
            click(ui->EraseButton);
    }
    // The work folder's name taken by a file (one an older version received):
    // the pair and that file stay as they were.
    const QByteArray before = env.readFile(QStringLiteral("Telegram/Teleg000.dat"));
    // A plain file takes the work folder's name, so compaction fails. The pair files stay byte for
    // byte the same and that file is left untouched. It is removed afterwards so later compactions
    // can run.
    env.writeFile(QStringLiteral("Telegram/.kalvex-work"), "received");
    compact();
    EXPECT_TRUE(status().startsWith(QStringLiteral("*** Update Error"))) << status().toStdString();
    EXPECT_EQ(env.readFile(QStringLiteral("Telegram/Teleg000.dat")), before);
    EXPECT_EQ(env.readFile(QStringLiteral("Telegram/Teleg000.txt")), logText);
    EXPECT_EQ(env.readFile(QStringLiteral("Telegram/.kalvex-work")), "received");
    QFile::remove(env.file(QStringLiteral("Telegram/.kalvex-work")));
    // Renaming over the text file fails (and putting the old record file back
    // too): the pair is as it was, at the latest once it is opened again.
    for (const bool restoreFails : {false, true}) {
        // The guard clears the hook even if an assertion leaves this loop body early.
        const auto reset = qScopeGuard([] { plat::testing::PairReplaceStep = nullptr; });
        // Fails the second "rename" step, and also every "restore" step when restoreFails is set.
        // The counter lives in the lambda, which is assigned afresh each pass, so each compaction
        // counts from zero.
        plat::testing::PairReplaceStep = [renames = 0, restoreFails](const char *step) mutable {
            return !(std::string_view(step) == "rename" && ++renames == 2) && !(restoreFails && std::string_view(step) == "restore");
        };
        compact();
        // The hook is cleared first so that reopening the files is not failed by it.
        plat::testing::PairReplaceStep = nullptr;
        EXPECT_TRUE(status().startsWith(QStringLiteral("*** Update Error"))) << status().toStdString();
        QString error;
        // Reopening must bring back both files unchanged, even after the restore step failed.
        EXPECT_TRUE(OpenTelLogFiles(&error)) << error.toStdString();
        EXPECT_EQ(env.readFile(QStringLiteral("Telegram/Teleg000.dat")), before);
        EXPECT_EQ(env.readFile(QStringLiteral("Telegram/Teleg000.txt")), logText);
    }

    // With no hook this compaction succeeds; the kept bodies must again lie back to back from
    // offset 0.
    compact();
    const auto tels = testsupport::StoredTels();
    const QByteArray text = env.readFile(QStringLiteral("Telegram/Teleg000.txt"));
    qint64 offset = 0;
    for (const MessageRecord &r : tels) {
        EXPECT_EQ(r.Start, offset);
        offset += r.Bytes;
    }
    EXPECT_EQ(offset, text.size());
    std::vector<qint32> kept;
    for (const MessageRecord &r : tels)
        kept.push_back(r.Bytes);
    // The six non-file cases that read text keep 5, 5, 2, the whole text, 0 and 0 bytes, and the
    // nested page keeps its full size. The five erased file TELs are gone.
    EXPECT_EQ(kept, (std::vector<qint32>{5, 5, 2, qint32(logText.size()), 0, 0, qint32(nested.size())}));
    EXPECT_EQ(env.readFile(QStringLiteral("sentinel.bin")), "keep");
    EXPECT_EQ(env.readFile(QStringLiteral("Telegram/sub/sentinel.bin")), "keep");
    EXPECT_TRUE(QFileInfo(env.file(QStringLiteral("Telegram/adir"))).isDir());
}

} // namespace
