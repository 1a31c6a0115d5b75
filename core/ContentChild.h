#pragma once
// Preparing what a peer sent out of the program's way.
//
// The picture decoders, the metafile libraries and the rich-text layout are
// not made for hostile input: a malformed bitmap record makes libwmf loop for
// ever, a picture header claims gigabytes, a page of nested tables takes
// minutes to lay out. So that work runs in content_child, a small program of
// our own beside the program (in its program directory), started per job,
// which limits its own memory and CPU time and ends with the program that
// started it. The caller waits for it in its event loop and gives it up
// after a time limit: a hang or a blow-up ends the child, never the window.
//
// A job is the child's arguments (content_child JOB ...) and the bytes given
// on its standard input. The child answers on its standard output with
// records: a 4-byte tag, the payload's length (64-bit, little endian), the
// payload. It ends with exit status 0 when it did the job, or with a Why
// record and exit status ChildRefused when it refused it.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QImage>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>

class QTimer;

// The child program's name in the program directory.
inline constexpr char ContentChildProgram[] = "content_child";
inline constexpr int ChildRefused = 2;

// The records' tags.
namespace ChildRecord {
// A picture: PictureHeaderBytes (width, height, QImage::Format, 0; 32-bit
// little endian), then its rows of 32-bit pixels without padding.
inline constexpr char Picture[] = "PICT";
// The name of the resource in the record that follows (UTF-8).
inline constexpr char Name[] = "NAME";
// A style sheet's text (UTF-8).
inline constexpr char StyleSheet[] = "STYL";
// A page that fits: what laying it out took (core/PreparedPage.h).
inline constexpr char Page[] = "PAGE";
// Why the job was refused (UTF-8).
inline constexpr char Why[] = "WHY ";
} // namespace ChildRecord

inline constexpr int RecordHeaderBytes = 12;
inline constexpr int PictureHeaderBytes = 16;

// ---- the program's side ------------------------------------------------------------

class ContentChild : public QObject {
    Q_OBJECT
public:
    explicit ContentChild(QObject *parent = nullptr);
    // A job still running ends with its owner.
    ~ContentChild() override;

    // Starts a job: the child with arguments, input on its standard input.
    // Its records may take at most maxOutputBytes together; a job still
    // running is abandoned without a word.
    void Start(const QStringList &arguments, const QByteArray &input, std::chrono::milliseconds timeLimit,
               qint64 maxOutputBytes);
    // Abandons the job without a word.
    void Stop();
    bool Running() const { return process_ != nullptr; }
    // Blocks until the job ended or its time ran out, for callers without an
    // event loop; Done has been emitted when it returns.
    void Wait();

    // Done's reasons when the child did not answer.
    static QString TookTooLong();
    static QString EndedAbnormally();

signals:
    // Each record as it comes.
    void Received(const QByteArray &tag, const QByteArray &payload);
    // Once for each job that was not abandoned, after its records: an empty
    // error when the child did the job, else why not (its own reason when it
    // refused).
    void Done(const QString &error);

private:
    void ReadOutput();
    void Finished(int exitCode, QProcess::ExitStatus status);
    void End(const QString &error);

    QProcess *process_ = nullptr;
    QTimer *limit_;
    QDeadlineTimer deadline_;
    QByteArray header_;   // the record being read: its header
    QByteArray payload_;  // and its payload, filled as it comes
    qint64 received_ = 0; // bytes of the payload so far
    qint64 outputLeft_ = 0;
    QString why_;         // the child's refusal
    bool broken_ = false; // the output made no sense: the job is given up
};

// The picture of a Picture record, sharing the payload's bytes; a null
// picture when the record is malformed or the picture takes more than
// maxBytes.
QImage PictureOfRecord(const QByteArray &payload, qint64 maxBytes);

// ---- the child's side -------------------------------------------------------------------

// Write one record to the standard output; false when it cannot be written.
bool WriteRecord(const char *tag, QByteArrayView payload);
// A picture, as 32-bit pixels (with alpha when it has any) without a second
// copy when it is in one of those formats already.
bool WritePictureRecord(const QImage &picture);
// Writes a Why record; returns ChildRefused, the child's exit status.
int RefuseJob(const QString &reason);
