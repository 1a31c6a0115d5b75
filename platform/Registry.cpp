/*
 * Keeps an in-memory registry tree whose key and value names are matched without regard to case,
 * converts it to and from REGEDIT4 text in CP932, and stores each root key in its own .reg file.
 * RegKey owns its subkeys in a map keyed by case-folded names and keeps its values in insertion
 * order. The writer walks that tree into text, and a line-by-line parser rebuilds a tree from
 * text, recording each bad line as a problem and going on. LoadRegistry parses one root's file
 * with only that root allowed, and UpdateRegistry wraps a load, the caller's edit and a full
 * rewrite in a lock file.
 */
#include "platform/Registry.h"

#include "platform/Cp932.h"
#include "platform/FileSave.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace plat {
namespace {

// The Windows registry's own nesting limit; it also bounds the recursion over
// a tree that a file describes.
constexpr int MaxKeyDepth = 512;

// Used as the subkey map's key, so "Software" and "SOFTWARE" reach the same child while the child
// keeps the spelling it was created with.
QString fold(const QString &name)
{
    return name.toCaseFolded();
}

QStringList splitPath(const QString &path)
{
    // Empty parts are dropped, so "A\\\\B" and "\\A\\B\\" give the same parts as "A\\B", and an
    // empty path gives no parts, meaning the key itself.
    return path.split(QLatin1Char('\\'), Qt::SkipEmptyParts);
}

bool holdsLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
}

// A name is written bare between quotes or brackets: a line break would split its line.
void checkName(const QString &name)
{
    if (holdsLineBreak(name))
        throw RegistryError("registry name with a line break: " + name.toStdString());
}

template <typename T>
std::optional<T> typed(const RegValue *v, RegType type, T RegValue::*field)
{
    // No conversion between types: a DWord value read through readString gives nullopt, the same
    // as a missing value.
    if (!v || v->type != type)
        return std::nullopt;
    return v->*field;
}

} // namespace

// ---- keys in memory -------------------------------------------------------

QString RootKeyName(RootKey root)
{
    return root == RootKey::CurrentUser ? QStringLiteral("HKEY_CURRENT_USER")
                                        : QStringLiteral("HKEY_LOCAL_MACHINE");
}

std::optional<RootKey> RootKeyFromName(const QString &name)
{
    for (RootKey root : {RootKey::CurrentUser, RootKey::LocalMachine}) {
        if (name.compare(RootKeyName(root), Qt::CaseInsensitive) == 0)
            return root;
    }
    return std::nullopt;
}

RegKey::RegKey(QString name) : name_(std::move(name)) {}

// Subkeys are held through unique_ptr, so each one is copied as a whole subtree.
RegKey::RegKey(const RegKey &other) : name_(other.name_), values_(other.values_)
{
    for (const auto &[folded, sub] : other.subKeys_)
        subKeys_.emplace(folded, std::make_unique<RegKey>(*sub));
}

RegKey &RegKey::operator=(const RegKey &other)
{
    // The deep copy is built in full before it is moved into *this.
    if (this != &other)
        *this = RegKey(other);
    return *this;
}

const RegKey *RegKey::key(const QString &path) const
{
    const RegKey *k = this;
    // An empty path returns this key, and the first missing part ends the walk with nullptr.
    for (const QString &part : splitPath(path)) {
        const auto it = k->subKeys_.find(fold(part));
        if (it == k->subKeys_.end())
            return nullptr;
        k = it->second.get();
    }
    return k;
}

RegKey *RegKey::key(const QString &path)
{
    // The non-const overload reuses the const walk; the const_cast is sound because *this is
    // non-const here.
    return const_cast<RegKey *>(std::as_const(*this).key(path));
}

RegKey &RegKey::createKey(const QString &path)
{
    const QStringList parts = splitPath(path);
    // Depth and every name are checked before any key is created, so a refused path leaves the
    // tree unchanged.
    if (parts.size() > MaxKeyDepth)
        throw RegistryError("registry key path too deep");
    std::for_each(parts.begin(), parts.end(), checkName);
    RegKey *k = this;
    for (const QString &part : parts) {
        // The slot is created empty and filled only once, so the first spelling stays: creating
        // "SOFTWARE\\x" after "Software" reuses "Software".
        auto &slot = k->subKeys_[fold(part)];
        if (!slot)
            slot = std::make_unique<RegKey>(part);
        k = slot.get();
    }
    return *k;
}

bool RegKey::deleteKey(const QString &path)
{
    QStringList parts = splitPath(path);
    if (parts.isEmpty())
        return false;
    const QString last = parts.takeLast();
    RegKey *parent = key(parts.join(QLatin1Char('\\')));
    // Removes the whole subtree. It returns false for an empty path (a key cannot delete itself),
    // a missing parent or a missing key.
    return parent && parent->subKeys_.erase(fold(last)) > 0;
}

QStringList RegKey::subKeyNames() const
{
    QStringList names;
    for (const auto &entry : subKeys_)
        names << entry.second->name_;
    return names;
}

const RegValue *RegKey::value(const QString &name) const
{
    const auto it = std::find_if(values_.begin(), values_.end(), [&](const RegValue &v) {
        return v.name.compare(name, Qt::CaseInsensitive) == 0;
    });
    return it == values_.end() ? nullptr : &*it;
}

QStringList RegKey::valueNames() const
{
    QStringList names;
    for (const RegValue &v : values_)
        names << v.name;
    return names;
}

bool RegKey::deleteValue(const QString &name)
{
    // Every match is removed, although writeValue keeps at most one value per name in any case.
    return std::erase_if(values_, [&](const RegValue &v) {
               return v.name.compare(name, Qt::CaseInsensitive) == 0;
           }) > 0;
}

std::optional<QString> RegKey::readString(const QString &name) const
{
    return typed(value(name), RegType::String, &RegValue::text);
}

std::optional<quint32> RegKey::readDWord(const QString &name) const
{
    return typed(value(name), RegType::DWord, &RegValue::number);
}

std::optional<QByteArray> RegKey::readBinary(const QString &name) const
{
    return typed(value(name), RegType::Binary, &RegValue::binary);
}

std::optional<QStringList> RegKey::readMultiString(const QString &name) const
{
    return typed(value(name), RegType::MultiString, &RegValue::strings);
}

void RegKey::writeString(const QString &name, const QString &text)
{
    writeValue({.name = name, .type = RegType::String, .text = text});
}

void RegKey::writeDWord(const QString &name, quint32 number)
{
    writeValue({.name = name, .type = RegType::DWord, .number = number});
}

void RegKey::writeBinary(const QString &name, const QByteArray &bytes)
{
    writeValue({.name = name, .type = RegType::Binary, .binary = bytes});
}

void RegKey::writeMultiString(const QString &name, const QStringList &strings)
{
    writeValue({.name = name, .type = RegType::MultiString, .strings = strings});
}

void RegKey::writeValue(RegValue v)
{
    checkName(v.name);
    // Replacing keeps the old spelling and position: writing "path" over "PATH" leaves one value
    // named "PATH" in its old place.
    if (auto *old = const_cast<RegValue *>(value(v.name))) {
        v.name = old->name;
        *old = std::move(v);
    } else {
        values_.push_back(std::move(v));
    }
}

bool RegKey::operator==(const RegKey &other) const
{
    // Subkeys are compared pairwise in map order by folded name and then recursively, so two trees
    // differing only in the spelling of a key name are unequal.
    return name_ == other.name_ && values_ == other.values_
        && std::equal(subKeys_.begin(), subKeys_.end(), other.subKeys_.begin(), other.subKeys_.end(),
                      [](const auto &a, const auto &b) { return a.first == b.first && *a.second == *b.second; });
}

// ---- REGEDIT4 text --------------------------------------------------------

namespace {

QByteArray hexBytes(const QByteArray &bytes)
{
    return bytes.toHex(',');
}

// Escapes the CP932 bytes, never a trail byte: 0x5C is the second byte of
// many double-byte characters.
QByteArray quoted(const QString &text)
{
    // The text is encoded before escaping because the check works on CP932 bytes; a lead byte at
    // the very end has no trail and falls through to the single-byte path.
    const QByteArray bytes = ToCp932(text);
    QByteArray out("\"");
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        // Without this pairing, a double-byte character whose trail byte is 0x5C would gain a
        // backslash and change on reading back.
        if (IsCp932LeadByte(static_cast<unsigned char>(c)) && i + 1 < bytes.size()) {
            out += c;
            out += bytes[++i];
            continue;
        }
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + '"';
}

QByteArray encodeMultiString(const QStringList &strings)
{
    QByteArray out;
    for (const QString &s : strings)
        out += ToCp932(s) + '\0';
    // Each string ends in its own NUL and the list in one more: {"a","b"} gives 61 00 62 00 00, an
    // empty list a single 00.
    return out + '\0';
}

QByteArray valueLine(const RegValue &v)
{
    // An empty name is the key's default value, written as @.
    QByteArray line = v.name.isEmpty() ? QByteArray("@") : quoted(v.name);
    line += '=';
    switch (v.type) {
    case RegType::String:
        // A line break cannot stand between quotes; hex(1) holds the text as bytes.
        if (holdsLineBreak(v.text))
            return line + "hex(1):" + hexBytes(ToCp932(v.text) + '\0');
        return line + quoted(v.text);
    case RegType::DWord:
        // Always eight lowercase digits: 255 gives dword:000000ff.
        return line + "dword:" + QByteArray::number(v.number, 16).rightJustified(8, '0');
    case RegType::Binary:
        return line + "hex:" + hexBytes(v.binary);
    case RegType::MultiString:
        return line + "hex(7):" + hexBytes(encodeMultiString(v.strings));
    }
    return line;
}

void appendKey(QByteArray &out, const RegKey &key, const QString &path)
{
    // The key line is followed by its values, a blank line, and then its subkeys depth-first under
    // their stored spellings, so each parent precedes its children.
    out += ToCp932(QLatin1Char('[') + path + QLatin1Char(']')) + "\r\n";
    for (const QString &name : key.valueNames())
        out += valueLine(*key.value(name)) + "\r\n";
    out += "\r\n";
    for (const QString &name : key.subKeyNames())
        appendKey(out, *key.key(name), path + QLatin1Char('\\') + name);
}

// Why a line was skipped.
struct LineError {
    QString reason;
};

QString decodeText(const QByteArray &bytes)
{
    QString text = FromCp932(bytes);
    // CP932 cannot hold U+FFFD: it only stands for bytes that were no CP932.
    if (text.contains(QChar(0xFFFD)))
        throw LineError{QStringLiteral("invalid CP932 text")};
    return text;
}

bool isHex(const QString &text, qsizetype maxDigits)
{
    // Only ASCII is passed to std::isxdigit, which is defined only for values of an unsigned char.
    return !text.isEmpty() && text.size() <= maxDigits && std::all_of(text.begin(), text.end(), [](QChar c) {
        return c.unicode() < 128 && std::isxdigit(c.unicode());
    });
}

// From the opening quote at pos; leaves pos after the closing quote.
QString parseQuoted(const QString &line, qsizetype &pos)
{
    QString out;
    for (++pos; pos < line.size(); ++pos) {
        if (line[pos] == QLatin1Char('"')) {
            ++pos;
            return out;
        }
        if (line[pos] == QLatin1Char('\\')) {
            ++pos;
            if (pos == line.size() || (line[pos] != QLatin1Char('\\') && line[pos] != QLatin1Char('"')))
                throw LineError{QStringLiteral("bad escape")};
        }
        out += line[pos];
    }
    throw LineError{QStringLiteral("unterminated string")};
}

QByteArray parseHex(const QString &text)
{
    QByteArray out;
    // Blank data gives no bytes, as in hex: with nothing after it.
    if (text.trimmed().isEmpty())
        return out;
    for (const QString &part : text.split(QLatin1Char(','))) {
        const QString digits = part.trimmed();
        // Each comma-separated part must be one or two hex digits: "de, ad" gives DE AD, while a
        // trailing comma leaves an empty part and fails.
        if (!isHex(digits, 2))
            throw LineError{QStringLiteral("bad hex data")};
        out += static_cast<char>(digits.toUInt(nullptr, 16));
    }
    return out;
}

QStringList decodeMultiString(QByteArray bytes)
{
    // Traced for 61 00 62 00 00: the chop leaves 61 00 62 00, the split gives "a", "b", "", and
    // dropping the empty last part gives {"a","b"}; a lone 00 gives an empty list.
    if (bytes.endsWith('\0'))
        bytes.chop(1); // the list's final NUL
    if (bytes.isEmpty())
        return {};
    QList<QByteArray> parts = bytes.split('\0');
    if (parts.last().isEmpty())
        parts.removeLast(); // after the last string's own NUL
    QStringList out;
    for (const QByteArray &part : parts)
        out << decodeText(part);
    return out;
}

RegValue parseData(const QString &name, const QString &data)
{
    if (data.startsWith(QLatin1Char('"'))) {
        qsizetype pos = 0;
        QString text = parseQuoted(data, pos);
        // The quoted text must fill the data, so "x" y is refused instead of being cut.
        if (pos != data.size())
            throw LineError{QStringLiteral("text after the closing quote")};
        return {.name = name, .type = RegType::String, .text = text};
    }
    const qsizetype colon = data.indexOf(QLatin1Char(':'));
    // Type names are lowered, so DWORD: and Hex: are read too.
    const QString type = data.left(colon).toLower();
    const QString rest = data.mid(colon + 1);
    if (colon < 0)
        throw LineError{QStringLiteral("unknown value type")};
    if (type == QLatin1String("dword")) {
        if (!isHex(rest, 8))
            throw LineError{QStringLiteral("bad dword")};
        // At most eight digits, so the value always fits in quint32.
        return {.name = name, .type = RegType::DWord, .number = rest.toUInt(nullptr, 16)};
    }
    if (type == QLatin1String("hex"))
        return {.name = name, .type = RegType::Binary, .binary = parseHex(rest)};
    if (type == QLatin1String("hex(7)"))
        return {.name = name, .type = RegType::MultiString, .strings = decodeMultiString(parseHex(rest))};
    if (type == QLatin1String("hex(1)")) {
        QByteArray bytes = parseHex(rest);
        // The writer's NUL is dropped, so hex(1) text reads back as it was written.
        if (bytes.endsWith('\0'))
            bytes.chop(1);
        return {.name = name, .type = RegType::String, .text = decodeText(bytes)};
    }
    throw LineError{QStringLiteral("unknown value type")};
}

// Reads REGEDIT4 text line by line. With only set (a root's own file), keys of
// the other root and deletions are problems.
class Parser {
public:
    // Lines are split on LF alone; the CR of each CRLF goes with trimmed(). Empty text gives two
    // empty roots and no problems.
    Parser(const QByteArray &text, std::optional<RootKey> only) : lines_(text.split('\n')), only_(only)
    {
        result.currentUser = RegKey(RootKeyName(RootKey::CurrentUser));
        result.localMachine = RegKey(RootKeyName(RootKey::LocalMachine));
        if (text.trimmed().isEmpty())
            return;
        // A missing header is reported, and the first line is then parsed as data, since next_
        // stays 0.
        if (lines_.first().trimmed() == "REGEDIT4")
            next_ = 1;
        else
            problem(1, QStringLiteral("missing REGEDIT4 header"));
        for (; next_ < lines_.size(); ++next_) {
            const qsizetype lineNumber = next_ + 1;
            try {
                // Each line is decoded and parsed on its own; a failure is recorded under its
                // 1-based number and parsing goes on with the next line.
                parseLine(decodeText(lines_[next_]).trimmed());
            } catch (const LineError &e) {
                problem(lineNumber, e.reason);
            } catch (const RegistryError &e) {
                problem(lineNumber, QString::fromStdString(e.what()));
            }
        }
    }

    Regedit4Import result;

private:
    void problem(qsizetype lineNumber, const QString &reason)
    {
        result.problems << QStringLiteral("line %1: %2").arg(lineNumber).arg(reason);
    }

    void parseLine(const QString &line)
    {
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')))
            return;
        if (line.startsWith(QLatin1Char('['))) {
            current_ = nullptr; // values after a bad key line must not land in the key before it
            parseKeyLine(line);
        } else {
            parseValueLine(line);
        }
    }

    void parseKeyLine(const QString &line)
    {
        if (!line.endsWith(QLatin1Char(']')))
            throw LineError{QStringLiteral("unterminated key name")};
        // "[-HKEY_CURRENT_USER\\X]" asks for X to be deleted; the "[-" or "[" and the "]" are
        // stripped before splitting.
        const bool deletion = line.startsWith(QLatin1String("[-"));
        QStringList parts = splitPath(line.mid(deletion ? 2 : 1).chopped(1));
        // One more part is allowed than MaxKeyDepth because the first part is the root's name.
        if (parts.size() > MaxKeyDepth + 1)
            throw LineError{QStringLiteral("key path too deep")};
        // Empty brackets leave no parts and so count as an unknown root.
        const auto root = parts.isEmpty() ? std::nullopt : RootKeyFromName(parts.takeFirst());
        if (!root)
            throw LineError{QStringLiteral("unknown root key")};
        if (only_ && *root != *only_)
            throw LineError{QStringLiteral("key of another root")};
        if (only_ && deletion)
            throw LineError{QStringLiteral("key deletion in a registry file")};
        const bool user = *root == RootKey::CurrentUser;
        RegKey &tree = user ? result.currentUser : result.localMachine;
        const QString path = parts.join(QLatin1Char('\\'));
        if (!deletion) {
            // Creates any missing parents; meeting the same key again reopens it, and its later
            // values are merged in.
            current_ = &tree.createKey(path);
            return;
        }
        // A deletion naming only a root is refused.
        if (parts.isEmpty())
            throw LineError{QStringLiteral("a root key cannot be deleted")};
        // The path is recorded even when no such key was parsed, so the caller learns of every
        // deletion the text asks for.
        tree.deleteKey(path);
        (user ? result.deletedCurrentUser : result.deletedLocalMachine) << path;
    }

    void parseValueLine(const QString &line)
    {
        qsizetype pos = 0;
        QString name;
        if (line.startsWith(QLatin1Char('"')))
            name = parseQuoted(line, pos);
        else if (line.startsWith(QLatin1Char('@')))
            pos = 1;
        else
            throw LineError{QStringLiteral("not a key or value")};
        while (pos < line.size() && line[pos].isSpace())
            ++pos;
        if (pos == line.size() || line[pos] != QLatin1Char('='))
            throw LineError{QStringLiteral("missing \"=\"")};
        QString data = line.mid(pos + 1).trimmed();
        // A value's continuation lines are consumed here by advancing next_, so an error in them
        // is reported under the value's first line.
        if (data.startsWith(QLatin1String("hex"), Qt::CaseInsensitive)) {
            // Long hex data continues on lines that start with a hex digit.
            while (data.endsWith(QLatin1Char('\\')) && next_ + 1 < lines_.size()
                   && isHex(QString::fromLatin1(lines_[next_ + 1].trimmed().left(1)), 1)) {
                data.chop(1);
                data += decodeText(lines_[++next_]).trimmed();
            }
        }
        // The data is parsed before current_ is checked, so a bad value outside any key reports
        // its data error first.
        RegValue value = parseData(name, data);
        if (!current_)
            throw LineError{QStringLiteral("value outside a key")};
        // A second line for the same name replaces the first.
        current_->writeValue(std::move(value));
    }

    const QList<QByteArray> lines_;
    const std::optional<RootKey> only_;
    qsizetype next_ = 0;
    // Points into result's trees; it is reset at every key line.
    RegKey *current_ = nullptr;
};

Regedit4Import parse(const QByteArray &text, std::optional<RootKey> only)
{
    // With only empty both roots are accepted; LoadRegistry passes the root of the file it reads.
    return Parser(text, only).result;
}

} // namespace

QByteArray ExportRegedit4(const RegKey &key, const QString &fullPath)
{
    // The header and one blank line come before the first key.
    QByteArray out("REGEDIT4\r\n\r\n");
    appendKey(out, key, fullPath);
    return out;
}

Regedit4Import ParseRegedit4(const QByteArray &cp932Text)
{
    return parse(cp932Text, std::nullopt);
}

// ---- the files -------------------------------------------------------------

QString RegistryDirectory()
{
    // An environment variable, when set and not empty, replaces the default folder under the XDG
    // config home, or ~/.config when that variable is empty.
    const QString dir = qEnvironmentVariable("KALVEX_REGISTRY_DIR");
    if (!dir.isEmpty())
        return dir;
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty())
        config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/kalvex-registry");
}

QString RegistryFilePath(RootKey root)
{
    return QDir(RegistryDirectory()).filePath(RootKeyName(root) + QStringLiteral(".reg"));
}

namespace {

[[noreturn]] void fail(const QString &what, const QString &path, const QString &why)
{
    throw RegistryError(QStringLiteral("%1 %2: %3").arg(what, path, why).toStdString());
}

void makeDirectory()
{
    const QString dir = RegistryDirectory();
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    // Parent folders get the default permissions and only the last folder is owner-only; an
    // existing folder is accepted as it is.
    QDir().mkpath(QFileInfo(dir).absolutePath());
    if (!QDir().mkdir(dir, ownerOnly) && !QFileInfo(dir).isDir())
        fail(QStringLiteral("cannot create the registry folder"), dir, QStringLiteral("mkdir failed"));
}

// Keeps a file with unreadable lines beside it before it is rewritten without
// them; an earlier copy is never overwritten.
void keepBadCopy(const QString &path)
{
    QString bad = path + QStringLiteral(".bad");
    // The first copy is path.bad, then path.bad.2, path.bad.3 and so on.
    for (int n = 2; QFileInfo::exists(bad); ++n)
        bad = path + QStringLiteral(".bad.%1").arg(n);
    QString error;
    if (!CopyWholeFile(path, bad, &error, FileAccess::OwnerOnly))
        fail(QStringLiteral("cannot keep a copy of"), path, error);
}

} // namespace

RegistryRead LoadRegistry(RootKey root)
{
    const QString path = RegistryFilePath(root);
    // A missing file reads as an empty root with no problems.
    RegistryRead read{RegKey(RootKeyName(root)), {}};
    if (!QFileInfo::exists(path))
        return read;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("cannot read the registry file"), path, file.errorString());
    const QByteArray bytes = file.readAll();
    // A read error after a successful open is caught here rather than parsing a partial file.
    if (file.error() != QFileDevice::NoError)
        fail(QStringLiteral("cannot read the registry file"), path, file.errorString());
    // Keys of the other root and deletions become problems, so their lines are lost on the next
    // rewrite.
    Regedit4Import parsed = parse(bytes, root);
    // Only the tree of this root is kept; the other root's tree is always empty here.
    read.root = std::move(root == RootKey::CurrentUser ? parsed.currentUser : parsed.localMachine);
    read.problems = std::move(parsed.problems);
    return read;
}

void UpdateRegistry(RootKey root, const std::function<void(RegKey &root)> &edit)
{
    using namespace std::chrono_literals;
    const QString path = RegistryFilePath(root);
    makeDirectory();
    QLockFile lock(path + QStringLiteral(".lock"));
    // A lock naming a dead process is taken over at once. One whose owner died
    // before writing its process id names nobody: it is taken over when older
    // than the stale time, well within the wait. A live owner never loses its
    // lock this way, as it also holds an flock on the lock file.
    lock.setStaleLockTime(2s);
    // Waits up to ten seconds for another holder. QLockFile's destructor releases the lock when
    // the function returns or throws.
    if (!lock.tryLock(10s)) {
        fail(QStringLiteral("cannot lock the registry file"), path,
             lock.error() == QLockFile::LockFailedError ? QStringLiteral("another program holds it")
                                                        : QStringLiteral("cannot create the lock file"));
    }
    // Loaded under the lock, so the edit starts from what any earlier holder wrote.
    RegistryRead read = LoadRegistry(root);
    edit(read.root);
    // The copy is made before the rewrite drops the bad lines; if it fails, the throw leaves the
    // file unwritten.
    if (!read.problems.isEmpty())
        keepBadCopy(path);
    // The whole tree is written back, also when edit changed nothing.
    const QByteArray bytes = ExportRegedit4(read.root, RootKeyName(root));
    QString error;
    if (!SaveWholeFile(path, bytes, &error, FileAccess::OwnerOnly))
        fail(QStringLiteral("cannot write the registry file"), path, error);
}

} // namespace plat
