/*
 * Runs a preparing program that sits beside the application as a child process and reads its
 * standard output as records: a 4-byte tag, a little-endian 64-bit length at byte 4, then that
 * many payload bytes. Start launches a job with optional input, a time limit and a cap on the
 * total payload bytes. ReadOutput emits Received for each complete record except Why, which is
 * kept as a refusal's reason. Finished, a failure to start or the timer then call End, which stops
 * the job and emits Done once: empty on success, otherwise a reason. The child side writes the
 * same records.
 */
#include "core/ContentChild.h"

#include <QCoreApplication>
#include <QDir>
#include <QTimer>
#include <QtEndian>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace {

// A refusal's reason is a line; a longer one is cut.
constexpr qsizetype MaxReasonBytes = 4096;

// Only the first four bytes of tag are compared, so it must hold at least four.
bool IsTag(const QByteArray &header, const char *tag)
{
    return header.startsWith(QByteArrayView(tag, 4));
}

} // namespace

QString ContentChild::TookTooLong()
{
    return QStringLiteral("its preparation took too long");
}

QString ContentChild::EndedAbnormally()
{
    return QStringLiteral("its preparation ended abnormally (over its limits)");
}

ContentChild::ContentChild(QObject *parent)
    : QObject(parent)
    , limit_(new QTimer(this))
{
    limit_->setSingleShot(true);
    connect(limit_, &QTimer::timeout, this, [this] { End(TookTooLong()); });
}

ContentChild::~ContentChild()
{
    Stop();
}

void ContentChild::Start(const QStringList &arguments, const QByteArray &input, std::chrono::milliseconds timeLimit,
                         qint64 maxOutputBytes)
{
    // One job at a time: an earlier child is killed and its signals are disconnected before the
    // new one starts.
    Stop();
    outputLeft_ = maxOutputBytes;
    process_ = new QProcess(this);
    // Found beside the program, wherever the program was copied to.
    process_->setProgram(QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(ContentChildProgram)));
    process_->setArguments(arguments);
    process_->setStandardErrorFile(QProcess::nullDevice());
    // With no input, the child reads end of input at once instead of waiting on an open pipe.
    if (input.isEmpty())
        process_->setStandardInputFile(QProcess::nullDevice());
    connect(process_, &QProcess::readyReadStandardOutput, this, &ContentChild::ReadOutput);
    connect(process_, &QProcess::finished, this, &ContentChild::Finished);
    connect(process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            End(QStringLiteral("the preparing program could not be started: ") + process_->errorString());
    });
    // The deadline serves Wait; the timer serves the event loop. Both count the same limit.
    deadline_.setRemainingTime(timeLimit);
    limit_->start(timeLimit);
    process_->start();
    // process_ is checked again because a failure to start ends the job, and ending clears it.
    if (!input.isEmpty() && process_) {
        // Written as the child reads it, while the event loop goes on.
        process_->write(input);
        process_->closeWriteChannel();
    }
}

void ContentChild::Stop()
{
    limit_->stop();
    header_.clear();
    payload_.clear();
    received_ = 0;
    why_.clear();
    broken_ = false;
    QProcess *process = std::exchange(process_, nullptr);
    if (!process)
        return;
    // Disconnected first, so the kill below does not reach Finished and emit Done for a job
    // already stopped.
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished();
    }
    // Later: Stop may run inside one of the process's own signals.
    process->deleteLater();
}

void ContentChild::Wait()
{
    // A receiver of Done may start another job; the loop then waits for that one as well.
    while (QProcess *process = process_) {
        const int left = int(std::max<qint64>(deadline_.remainingTime(), 0));
        // When the wait fails but the job has already ended through its signals, process_ has
        // changed and End is not called a second time.
        if (!process->waitForFinished(left) && process_ == process)
            End(deadline_.hasExpired() ? TookTooLong() : EndedAbnormally());
    }
    // Wait may run with no event loop, so processes handed to deleteLater by Stop are deleted
    // here.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The output is read as it comes: each record's header, then its payload
// straight into a buffer of its size, so that no second copy of a picture is
// ever held. Output that makes no sense ends the child; Finished then says so.
void ContentChild::ReadOutput()
{
    const auto giveUp = [this] {
        broken_ = true;
        process_->kill();
    };
    while (process_ && !broken_ && process_->bytesAvailable() > 0) {
        // The header is gathered across calls, because output can arrive a few bytes at a time.
        if (header_.size() < RecordHeaderBytes) {
            header_ += process_->read(RecordHeaderBytes - header_.size());
            if (header_.size() < RecordHeaderBytes)
                return;
            const qint64 length = qFromLittleEndian<qint64>(header_.constData() + 4);
            // The budget covers all records together. With 1000 bytes allowed, a 600-byte record
            // leaves 400, and a following 500-byte record ends the child.
            if (length < 0 || length > outputLeft_)
                return giveUp();
            outputLeft_ -= length;
            payload_ = QByteArray(length, Qt::Uninitialized);
            received_ = 0;
        }
        // A zero-length record reads nothing and is complete at once, since received_ and the size
        // are both 0.
        const qint64 read = process_->read(payload_.data() + received_, payload_.size() - received_);
        if (read < 0)
            return giveUp();
        received_ += read;
        if (received_ < payload_.size())
            return;
        const QByteArray tag = header_.left(4);
        // Both buffers are emptied before the emit, so a receiver that stops or restarts the job
        // finds no half record.
        const QByteArray payload = std::exchange(payload_, QByteArray());
        header_.clear();
        if (IsTag(tag, ChildRecord::Why))
            why_ = QString::fromUtf8(payload.left(MaxReasonBytes));
        else
            emit Received(tag, payload);
    }
}

void ContentChild::Finished(int exitCode, QProcess::ExitStatus status)
{
    ReadOutput();
    if (!process_)
        return; // a receiver abandoned the job
    // A partial record shows as a non-empty header_, because the header is cleared once each
    // record is complete.
    const bool whole = status == QProcess::NormalExit && !broken_ && header_.isEmpty();
    // An exit code of 0 together with a reason, or ChildRefused without one, counts as abnormal.
    if (whole && exitCode == 0 && why_.isEmpty())
        End({});
    else if (whole && exitCode == ChildRefused && !why_.isEmpty())
        End(why_);
    else
        End(EndedAbnormally());
}

void ContentChild::End(const QString &error)
{
    // error may be why_ itself, which Stop clears.
    const QString why = error; // Stop clears what it may refer to
    Stop();
    emit Done(why);
}

QImage PictureOfRecord(const QByteArray &payload, qint64 maxBytes)
{
    if (payload.size() < PictureHeaderBytes)
        return {};
    const quint32 width = qFromLittleEndian<quint32>(payload.constData());
    const quint32 height = qFromLittleEndian<quint32>(payload.constData() + 4);
    const auto format = QImage::Format(qFromLittleEndian<quint32>(payload.constData() + 8));
    const qint64 bytes = qint64(width) * height * 4;
    // The payload must be exactly the header plus width × height × 4 bytes; for a 2 × 3 picture
    // that is 24 bytes. Only the two 32-bit formats that WritePictureRecord produces are taken.
    if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX || bytes > maxBytes
        || payload.size() - PictureHeaderBytes != bytes
        || (format != QImage::Format_RGB32 && format != QImage::Format_ARGB32_Premultiplied))
        return {};
    // The picture reads the payload's bytes where they are; the copy held
    // for it shares them and goes with the picture.
    auto *held = new QByteArray(payload);
    // The cleanup function deletes held once the last copy of the picture has gone.
    return QImage(reinterpret_cast<const uchar *>(held->constData() + PictureHeaderBytes), int(width), int(height),
                  qsizetype(width) * 4, format, [](void *bytes) { delete static_cast<QByteArray *>(bytes); }, held);
}

// ---- the child's side -------------------------------------------------------------------

namespace {

bool WriteAll(const char *data, qint64 size)
{
    while (size > 0) {
        // A write may take only part of the data, so the loop goes on from where it stopped. An
        // interrupted call is retried; a result of 0 or an error gives false.
        const ssize_t written = ::write(STDOUT_FILENO, data, static_cast<size_t>(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool WriteHeader(const char *tag, qint64 length)
{
    char header[RecordHeaderBytes];
    std::copy_n(tag, 4, header);
    qToLittleEndian<qint64>(length, header + 4);
    return WriteAll(header, sizeof header);
}

} // namespace

bool WriteRecord(const char *tag, QByteArrayView payload)
{
    return WriteHeader(tag, payload.size()) && WriteAll(payload.data(), payload.size());
}

bool WritePictureRecord(const QImage &picture)
{
    // These are the only two formats that PictureOfRecord accepts.
    const QImage::Format format
        = picture.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32;
    const QImage pixels = picture.convertToFormat(format); // shares picture when it is in that format
    char header[PictureHeaderBytes] = {};
    qToLittleEndian<quint32>(quint32(pixels.width()), header);
    qToLittleEndian<quint32>(quint32(pixels.height()), header + 4);
    qToLittleEndian<quint32>(quint32(format), header + 8);
    // Rows of 32-bit pixels have no padding.
    return WriteHeader(ChildRecord::Picture, PictureHeaderBytes + pixels.sizeInBytes())
        && WriteAll(header, sizeof header)
        && WriteAll(reinterpret_cast<const char *>(pixels.constBits()), pixels.sizeInBytes());
}

int RefuseJob(const QString &reason)
{
    // Finished treats a refusal as one only when the child exits with ChildRefused and has sent
    // this Why record.
    WriteRecord(ChildRecord::Why, reason.toUtf8());
    return ChildRefused;
}
