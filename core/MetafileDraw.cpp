/*
 * Runs metafile_draw as a child process for each drawing and reads its output into a picture as it
 * arrives. Start arms two limits: a single-shot timer that works in an event loop, and a deadline
 * that Wait uses. ReadOutput parses the stream piece by piece into header_ and picture_. Finished
 * judges the result by exit status, broken_ and the byte count. Every ending goes through End,
 * which calls Stop to reset all state before emitting Done.
 */
#include "core/MetafileDraw.h"

#include "core/ScrollImage.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <utility>

namespace {

// A refusal's reason is a line; more is not read.
constexpr qsizetype MaxReasonBytes = 4096;

} // namespace

QString MetafileDrawing::TookTooLong()
{
    return QStringLiteral("the metafile took too long to draw");
}

QString MetafileDrawing::EndedAbnormally()
{
    return QStringLiteral("the metafile could not be drawn (the drawing ended abnormally)");
}

MetafileDrawing::MetafileDrawing(QObject *parent)
    : QObject(parent)
    , limit_(new QTimer(this))
{
    limit_->setSingleShot(true);
    // This only fires while an event loop runs; Wait uses deadline_ instead.
    connect(limit_, &QTimer::timeout, this, [this] { End({}, TookTooLong()); });
}

MetafileDrawing::~MetafileDrawing()
{
    Stop();
}

void MetafileDrawing::Start(const QString &fileName, std::chrono::milliseconds timeLimit)
{
    Stop();
    process_ = new QProcess(this);
    // Found beside the program, wherever the program was copied to.
    process_->setProgram(QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(MetafileDrawProgram)));
    process_->setArguments({fileName});
    process_->setStandardInputFile(QProcess::nullDevice());
    process_->setStandardErrorFile(QProcess::nullDevice());
    connect(process_, &QProcess::readyReadStandardOutput, this, &MetafileDrawing::ReadOutput);
    connect(process_, &QProcess::finished, this, &MetafileDrawing::Finished);
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Only a failed start ends the drawing here; a process that started and then crashed still
        // emits finished, and Finished reports it.
        if (error == QProcess::FailedToStart)
            End({}, QStringLiteral("the metafile drawing program could not be started: ") + process_->errorString());
    });
    deadline_.setRemainingTime(timeLimit);
    limit_->start(timeLimit);
    process_->start();
}

void MetafileDrawing::Stop()
{
    limit_->stop();
    header_.clear();
    picture_ = QImage();
    received_ = 0;
    broken_ = false;
    // process_ is cleared and the process disconnected first, so the finished signal caused by
    // kill never reaches Finished and Running is already false.
    QProcess *process = std::exchange(process_, nullptr);
    if (!process)
        return;
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished();
    }
    // Later: Stop may run inside one of the process's own signals.
    process->deleteLater();
}

void MetafileDrawing::Wait()
{
    while (QProcess *process = process_) {
        // Waits only for what is left of the limit. With a 10000 ms limit and 3000 ms gone, it
        // waits 7000; an expired deadline gives 0, not a negative wait.
        const int left = int(std::max<qint64>(deadline_.remainingTime(), 0));
        // If finished was handled during the wait, End has cleared process_ and the loop stops
        // without a second End.
        if (!process->waitForFinished(left) && process_ == process)
            End({}, deadline_.hasExpired() ? TookTooLong() : EndedAbnormally());
    }
    // Without an event loop, the deleteLater in Stop would never run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The output is read as it comes: the header, then the rows straight into
// the picture, so that no second copy of it is ever held. Output that makes
// no sense ends the drawing process; Finished then says so.
void MetafileDrawing::ReadOutput()
{
    const auto take = [this](qsizetype upTo) {
        // Reads only up to upTo bytes in total, so header_ never takes bytes that belong to the
        // rows.
        header_ += process_->read(std::max<qsizetype>(upTo - header_.size(), 0));
        return header_.size() >= upTo;
    };
    const auto giveUp = [this] {
        broken_ = true;
        process_->kill();
    };
    while (process_ && !broken_ && process_->bytesAvailable() > 0) {
        if (!take(4))
            return;
        // Output that does not start with the magic is a refusal's reason: up to MaxReasonBytes
        // are kept and the rest is discarded.
        if (!header_.startsWith(DrawnMagic)) {
            take(MaxReasonBytes);
            process_->skip(process_->bytesAvailable());
            return;
        }
        if (picture_.isNull()) {
            if (!take(DrawnHeaderBytes))
                return;
            const quint32 width = qFromLittleEndian<quint32>(header_.constData() + 4);
            const quint32 height = qFromLittleEndian<quint32>(header_.constData() + 8);
            // Computed in 64 bits: 1000 by 1000 gives 4000000 bytes, and 65536 by 65536 cannot
            // overflow.
            if (width == 0 || height == 0 || qint64(width) * height * 4 > MaxPictureBytes)
                return giveUp();
            picture_ = QImage(int(width), int(height), QImage::Format_RGB32);
            if (picture_.isNull())
                return giveUp();
            continue;
        }
        const qint64 left = picture_.sizeInBytes() - received_;
        // More bytes than the picture's rows.
        if (left == 0)
            return giveUp(); // more than the picture
        const qint64 read = process_->read(reinterpret_cast<char *>(picture_.bits()) + received_, left);
        if (read < 0)
            return giveUp();
        received_ += read;
    }
}

void MetafileDrawing::Finished(int exitCode, QProcess::ExitStatus status)
{
    // Drains output still buffered before the result is judged.
    ReadOutput();
    const bool normal = status == QProcess::NormalExit && !broken_;
    if (normal && exitCode == 0 && !picture_.isNull() && received_ == picture_.sizeInBytes())
        End(picture_, {});
    else if (normal && exitCode == DrawRefused && !header_.isEmpty() && !header_.startsWith(DrawnMagic))
        End({}, QString::fromUtf8(header_));
    else
        End({}, EndedAbnormally());
}

void MetafileDrawing::End(const QImage &picture, const QString &error)
{
    // Copied because Stop resets picture_, which picture may refer to.
    const QImage drawn = picture; // Stop lets go of the one being filled
    Stop();
    emit Done(drawn, error);
}
