#pragma once
// Drawing metafiles out of the program's way.
//
// The metafile libraries are not made for hostile input: a malformed bitmap
// record makes libwmf loop for ever, and a metafile of many large shapes
// keeps the renderer busy for minutes. So a metafile is drawn by
// metafile_draw, a small program of our own beside the program (in its
// program directory), which reads the file, draws it (DecodeWmf, DecodeEmf)
// under a memory limit and a CPU limit of its own, and hands back a raster
// picture of at most MaxPictureBytes over a pipe. The caller waits for it in
// its event loop and gives it up after a time limit: a hang or a blow-up ends
// the drawing process, never the window.
//
// What the drawing process writes on its standard output:
//   - a picture: DrawnMagic, then its width and height (32-bit, little
//     endian), then its rows as 32-bit pixels (QImage::Format_RGB32), exit 0;
//   - a refusal: the reason as UTF-8 text, exit DrawRefused.
#include <QDeadlineTimer>
#include <QImage>
#include <QObject>
#include <QProcess>
#include <QString>

#include <chrono>

class QTimer;

inline constexpr char DrawnMagic[] = "KMD1";
inline constexpr int DrawnHeaderBytes = 12;
inline constexpr int DrawRefused = 2;
// The drawing program's name in the program directory.
inline constexpr char MetafileDrawProgram[] = "metafile_draw";
// How long the picture view lets a metafile draw before it gives it up.
inline constexpr std::chrono::milliseconds DrawTimeLimitDefault{10000};

class MetafileDrawing : public QObject {
    Q_OBJECT
public:
    explicit MetafileDrawing(QObject *parent = nullptr);
    // A drawing still running ends with its owner.
    ~MetafileDrawing() override;

    // Starts drawing fileName (a ".wmf" or ".emf" file); a drawing still
    // running is abandoned without a word.
    void Start(const QString &fileName, std::chrono::milliseconds timeLimit);
    // Abandons the drawing without a word.
    void Stop();
    bool Running() const { return process_ != nullptr; }
    // Blocks until the drawing ended or its time ran out, for callers without
    // an event loop; Done has been emitted when it returns.
    void Wait();

    // Done's reasons when the drawing process did not answer.
    static QString TookTooLong();
    static QString EndedAbnormally();

signals:
    // Once for each drawing that was not abandoned: the picture, or a null
    // picture and why it is not shown.
    void Done(const QImage &picture, const QString &error);

private:
    void ReadOutput();
    void Finished(int exitCode, QProcess::ExitStatus status);
    void End(const QImage &picture, const QString &error);

    QProcess *process_ = nullptr;
    QTimer *limit_;
    QDeadlineTimer deadline_;
    QByteArray header_;  // the first bytes, until they tell a picture from a reason
    QImage picture_;     // filled as the rows come
    qint64 received_ = 0; // bytes of the picture's rows so far
    bool broken_ = false; // the output made no sense: the drawing is given up
};
