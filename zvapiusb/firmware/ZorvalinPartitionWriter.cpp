/*
 * Writes firmware images and partition descriptors onto a module through a PartitionChannel, one
 * blocking command after another, on a thread of its own. Each step is a run of one or more
 * commands sent by sendFrom and answered, with runChain waiting for the end of the run under a
 * step time-out counted from the latest answer, and stopping at once when the stop token fires.
 * Composite steps build on those runs: a file write is open, erase, write, compare and close, and
 * writing an image marks its descriptor pending around the file write. The public operations check
 * the port, and for packages the package, on the caller's thread, then run the work through
 * runInBackground and hand the result to the main thread, where an operation cancelled by then is
 * dropped.
 */
#include "zvapiusb/firmware/ZorvalinPartitionWriter.h"

#include "zvapiusb/firmware/BackgroundStages.h"
#include "zvapiusb/firmware/ZorvalinFirmwareFile.h"
#include "zvapiusb/firmware/ZvCrypto.h"
#include "zvapiusb/firmware/ZvFirmwareError.h"
#include "zvapiusb/transport/ZvQueuedCall.h"

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

using namespace zvapiusb;

namespace {

constexpr int kCancelled = -4097;     // ZorvalinErrorQueryCancelled
constexpr int kNotConnected = -4100;  // ZorvalinErrorDeviceNotConnected
constexpr int kUploadFailed = -4365;  // ZorvalinErrorFirmwareUploadFailed
constexpr int kPage = int(kPartitionPageSize);
constexpr int kPiece = 32;  // bytes of one partition write
constexpr int kPiecesPerPage = kPage / kPiece;

// Least significant byte first: 0x01020304 becomes the bytes 04 03 02 01.
QByteArray le32(uint32_t v) {
    QByteArray b(4, '\0');
    for (int k = 0; k < 4; ++k)
        b[k] = char(v >> (8 * k));
    return b;
}

// Integer value of the text's leading number (spaces, an optional sign, digits); 0 when none.
long long leadingInteger(const QString &text) {
    // Digits stop counting once the value reaches 1000000000, so "12345678901" gives 1234567890
    // and never overflows; text with no leading digits, such as "rc1", gives 0.
    qsizetype k = 0;
    while (k < text.size() && text[k].isSpace())
        ++k;
    bool negative = false;
    if (k < text.size() && (text[k] == QLatin1Char('-') || text[k] == QLatin1Char('+'))) {
        negative = text[k] == QLatin1Char('-');
        ++k;
    }
    long long v = 0;
    for (; k < text.size() && text[k] >= QLatin1Char('0') && text[k] <= QLatin1Char('9'); ++k)
        if (v < 1000000000)
            v = v * 10 + (text[k].unicode() - '0');
    return negative ? -v : v;
}

// One run of commands of the same kind, each sent when the one before has been answered with
// success. The waiting thread is woken once, at the end of the run (or by its time-out); the
// answers themselves send the next piece. The state outlives a run that timed out, so late
// answers land harmlessly.
struct ChainState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
    size_t succeeded = 0;                              // pieces answered with success
    std::chrono::steady_clock::time_point lastAnswer;  // of the latest answer (the start before any)
    QByteArray payload;                                // the latest answer's payload
    std::vector<QByteArray> *payloads = nullptr;       // every answer's payload, when asked (under mutex)
    PartitionCommand command = PartitionCommand::Open;
    std::vector<QByteArray> parameters;
    std::weak_ptr<PartitionChannel> channel;
    // While a thread is inside sendPartitionCommand, an answer leaves the next piece to that thread
    // instead of sending it itself: a channel that answers at once would otherwise nest one call
    // per piece.
    bool sending = false;
    bool nextDue = false;
};

// Only the first end of a run counts: a later finishChain, such as a stop after a time-out, keeps
// the status already set.
void finishChain(ChainState &st, int status) {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.done) {
        st.status = status;
        st.done = true;
        st.cv.notify_all();
    }
}

void answered(const std::shared_ptr<ChainState> &st, size_t index, int status, const QByteArray &payload);

// Sends the pieces from `index` on, for as long as their answers come while this thread sends.
void sendFrom(const std::shared_ptr<ChainState> &st, size_t index) {
    // Each pass sends one piece; the loop goes on only when that piece's answer came while this
    // thread was still sending (nextDue), so a channel that answers at once is driven by this loop
    // and not by nested calls.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            if (st->done)
                return;
            st->sending = true;
            st->nextDue = false;
        }
        // A channel that is gone counts as not queued, and the run ends with kNotConnected.
        const auto channel = st->channel.lock();
        const bool queued =
            channel && channel->sendPartitionCommand(st->command, st->parameters[index],
                                                     [st, index](int status, const QByteArray &payload) {
                                                         answered(st, index, status, payload);
                                                     });
        {
            std::lock_guard<std::mutex> lock(st->mutex);
            st->sending = false;
            // When the answer comes on another thread after sending was cleared, that thread calls
            // sendFrom for the next piece itself, so exactly one of the two sends it.
            if (queued && st->nextDue && !st->done) {
                ++index;
                continue;
            }
        }
        if (!queued)
            finishChain(*st, kNotConnected);
        return;
    }
}

// Answers to a run that has ended, by failure, time-out or stop, are ignored; st is shared, so
// they never reach freed state.
void answered(const std::shared_ptr<ChainState> &st, size_t index, int status, const QByteArray &payload) {
    {
        std::lock_guard<std::mutex> lock(st->mutex);
        if (st->done)
            return;
        // Every answer moves the time-out's start, so a long run fails only when one answer is
        // late, not when the whole run is slow.
        st->lastAnswer = std::chrono::steady_clock::now();
        st->payload = payload;
        if (st->payloads)
            st->payloads->push_back(payload);
        // A failing answer ends the run with its status; success on the last piece ends it with 0,
        // counting that piece too.
        if (status != 0 || index + 1 == st->parameters.size()) {
            st->succeeded += status == 0 ? 1 : 0;
            st->status = status;
            st->done = true;
            st->cv.notify_all();
            return;
        }
        ++st->succeeded;
        if (st->sending) {
            st->nextDue = true;
            return;
        }
    }
    sendFrom(st, index + 1);
}

}  // namespace

// One writer serves one operation: its stop token and step time-out apply to every step it runs.
ZorvalinPartitionWriter::ZorvalinPartitionWriter(std::shared_ptr<PartitionChannel> channel,
                                                 std::chrono::milliseconds stepTimeout, std::stop_token stop)
    : m_channel(std::move(channel)), m_timeout(stepTimeout), m_stop(std::move(stop)) {}

// Without a progress function the texts go to stderr.
void ZorvalinPartitionWriter::progress(const char *text) const {
    if (m_progress)
        m_progress(text);
    else
        std::fputs(text, stderr);
}

// With no channel, or a module without a name, the text stays as given; otherwise "opening
// partition 3" becomes "opening partition 3 of " followed by the module's name.
std::string ZorvalinPartitionWriter::onModule(const std::string &what) const {
    const std::string module = m_channel ? m_channel->moduleName() : std::string();
    return module.empty() ? what : what + " of " + module;
}

// Even an empty parameter makes one command, so Read, Erase, Tell and FWInfo each send exactly
// one.
ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::runStep(PartitionCommand command, const QByteArray &parameter,
                                                               const std::string &what, QByteArray *response) {
    return runChain(command, {parameter}, what, response);
}

// A stop requested before the start and a closed port both fail before anything is sent; an empty
// run succeeds and leaves payloads and succeeded untouched.
ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::runChain(PartitionCommand command,
                                                                std::vector<QByteArray> parameters,
                                                                const std::string &what, QByteArray *response,
                                                                std::vector<QByteArray> *payloads, size_t *succeeded) {
    const auto failed = [&](int status) -> Step { return deviceError(status, onModule(what)); };
    if (m_stop.stop_requested())
        return failed(kCancelled);
    if (!m_channel || !m_channel->isPortOpen())
        return failed(kNotConnected);
    if (parameters.empty())
        return Step::success();
    auto st = std::make_shared<ChainState>();
    st->command = command;
    st->parameters = std::move(parameters);
    st->channel = m_channel;
    std::vector<QByteArray> collected;
    // Answers are collected into a local vector, and the caller's is filled only after the run, so
    // a late answer never writes into the caller's storage.
    st->payloads = payloads ? &collected : nullptr;
    st->lastAnswer = std::chrono::steady_clock::now();
    // A stop ends the run at once; the pieces not yet sent are never sent.
    std::stop_callback onStop(m_stop, [st] { finishChain(*st, kCancelled); });
    // The first piece is sent on this thread; the rest are sent by sendFrom's loop or by the
    // answers.
    sendFrom(st, 0);

    std::unique_lock<std::mutex> lock(st->mutex);
    // Each command has the step time-out for its answer, counted from the answer before it.
    while (!st->done) {
        // The deadline given to wait_until is read once, but answers move lastAnswer during the
        // wait, so a wait that returns false is checked against the current lastAnswer and, when
        // an answer came meanwhile, waits again.
        if (st->cv.wait_until(lock, st->lastAnswer + m_timeout, [&] { return st->done; }))
            break;
        if (std::chrono::steady_clock::now() >= st->lastAnswer + m_timeout) {
            st->done = true;
            st->status = kUploadFailed;
        }
    }
    // The mutex is still held here, so no answer can be pushing into collected while it is
    // detached.
    st->payloads = nullptr;  // a late answer finds nothing to fill
    if (succeeded)
        *succeeded = st->succeeded;
    if (payloads)
        *payloads = std::move(collected);
    if (st->status != 0)
        return failed(st->status);
    // response gets the latest answer's payload, the last piece's on success.
    if (response)
        *response = st->payload;
    return Step::success();
}

// ---- steps ----------------------------------------------------------------------------------

ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::_openPart(uint8_t partition) {
    return runStep(PartitionCommand::Open, QByteArray(1, char(partition)),
                   "opening partition " + std::to_string(partition));
}

// Closing is an Open command whose parameter byte is 0xFF.
ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::_closePart() {
    return runStep(PartitionCommand::Open, QByteArray(1, char(0xFF)), "closing the partition");
}

// The page number goes out as four bytes, least significant first.
ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::_seekPart(uint32_t page) {
    return runStep(PartitionCommand::Seek, le32(page), "seeking page " + std::to_string(page));
}

ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::_erasePart() {
    return runStep(PartitionCommand::Erase, {}, "erasing the partition");
}

ZvResult<QByteArray> ZorvalinPartitionWriter::_readPagePart() {
    QByteArray page;
    if (auto read = runStep(PartitionCommand::Read, {}, "reading a page", &page); !read)
        return read.error();
    // An answer of any length other than one page fails with -1, naming how many bytes came.
    if (page.size() != kPage)
        return deviceError(-1, onModule("reading a page: " + std::to_string(page.size()) + " bytes came"));
    return page;
}

ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::_writePagePart(const QByteArray &page) {
    // Only whole pages are written; the page goes out as kPiecesPerPage commands of 32 bytes.
    if (page.size() != kPage)
        return deviceError(-1, "writing a page of " + std::to_string(page.size()) + " bytes");
    std::vector<QByteArray> pieces;
    for (int off = 0; off < kPage; off += kPiece)
        pieces.push_back(page.mid(off, kPiece));
    return runChain(PartitionCommand::Write, std::move(pieces), "writing a page");
}

ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::_flagPart(uint8_t partition) {
    // The flag byte depends on the module's model and boot-loader revision (see flagByte).
    return runStep(PartitionCommand::Flag, QByteArray(1, char(flagByte(partition, _needsCyFirmware()))),
                   "flagging partition " + std::to_string(partition));
}

ZvResult<uint32_t> ZorvalinPartitionWriter::_tellPart() {
    QByteArray answer;
    if (auto told = runStep(PartitionCommand::Tell, {}, "asking for the current page", &answer); !told)
        return told.error();
    // Only the first four bytes are used, least significant first: 10 00 00 00 gives 16; longer
    // answers keep the rest unread.
    if (answer.size() < 4)
        return deviceError(-1, onModule("asking for the current page: a short answer"));
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k)
        v |= uint32_t(uint8_t(answer[k])) << (8 * k);
    return v;
}

ZvResult<QByteArray> ZorvalinPartitionWriter::_readFWPartitionInfo() {
    QByteArray answer;
    if (auto read = runStep(PartitionCommand::FWInfo, {}, "reading the current firmware's descriptor", &answer); !read)
        return read.error();
    return answer;
}

// ---- composite steps ------------------------------------------------------------------------

void ZorvalinPartitionWriter::pagesDone(qsizetype whole, bool last) const {
    // Prints the indexes of the whole pages done, then "<last> " when the partial last page is
    // done as well.
    char text[32];
    for (qsizetype p = 0; p < whole; ++p) {
        std::snprintf(text, sizeof text, "%lu ", static_cast<unsigned long>(p));
        progress(text);
    }
    if (last)
        progress("<last> ");
}

std::string ZorvalinPartitionWriter::pageName(qsizetype page, qsizetype whole) {
    // page == whole names the partial last page, the one after the whole pages.
    return page == whole ? std::string("the last page") : "page " + std::to_string(page);
}

// The pages go out as one run of 32-byte writes (sixteen per page), each sent when the one before
// has been answered.
ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::_writeFilePart(const QByteArray &data) {
    // Every file starts at page 0 of the open partition.
    if (auto sought = _seekPart(0); !sought)
        return sought;
    const qsizetype whole = data.size() / kPage;
    const bool partial = data.size() % kPage != 0;
    std::vector<QByteArray> pieces;
    pieces.reserve(size_t(whole + 1) * kPiecesPerPage);
    for (qsizetype p = 0; p < whole + (partial ? 1 : 0); ++p) {
        QByteArray page = data.mid(p * kPage, kPage);
        // With 1300 bytes and 512-byte pages, pages 0 and 1 are whole, and page 2 holds the last
        // 276 bytes followed by 236 zeros, for 48 pieces in all.
        page.append(QByteArray(kPage - page.size(), '\0'));  // the last page: the remaining bytes, then zeros
        for (int off = 0; off < kPage; off += kPiece)
            pieces.push_back(page.mid(off, kPiece));
    }
    size_t succeeded = 0;
    const auto written =
        runChain(PartitionCommand::Write, std::move(pieces), "writing a page", nullptr, nullptr, &succeeded);
    // On failure only pages whose pieces were all answered count: with 37 pieces answered out of
    // 48, done is 2, progress shows "0 1 ", and the error names the last page.
    const qsizetype done = written ? whole + (partial ? 1 : 0) : qsizetype(succeeded / kPiecesPerPage);
    pagesDone(std::min(done, whole), done > whole);
    if (!written)
        return within(written.error(), onModule("writing " + pageName(done, whole)));
    return Step::success();
}

// The pages are read as one run; only the first length mod 512 bytes of a last partial page are kept.
ZvResult<QByteArray> ZorvalinPartitionWriter::_readFilePartLength(qsizetype length) {
    // The read-back starts at page 0 of the open partition, like the write.
    if (length < 0)
        return deviceError(-1, "reading back a negative length");
    if (auto sought = _seekPart(0); !sought)
        return sought.error();
    const qsizetype whole = length / kPage;
    const bool partial = length % kPage != 0;
    std::vector<QByteArray> pages;
    size_t succeeded = 0;
    // Each Read command has an empty parameter; the run holds one per page, a partial last page
    // included, and every answer's payload is collected.
    const auto read = runChain(PartitionCommand::Read, std::vector<QByteArray>(size_t(whole + (partial ? 1 : 0))),
                               "reading a page", nullptr, &pages, &succeeded);
    // A page that is not 512 bytes long ends the read-back there.
    const auto shortPage = std::find_if(pages.begin(), pages.begin() + qsizetype(succeeded),
                                        [](const QByteArray &page) { return page.size() != kPage; });
    // done counts the full pages from the start among those answered with success.
    const qsizetype done = qsizetype(shortPage - pages.begin());
    pagesDone(std::min(done, whole), read && done > whole);
    // A short page among the answered ones fails with -1 and names that page and its size, before
    // the run's own failure is looked at.
    if (done < qsizetype(succeeded))
        return deviceError(-1, onModule("reading back " + pageName(done, whole) + ": " +
                                        std::to_string(pages[size_t(done)].size()) + " bytes came"));
    if (!read)
        return within(read.error(), onModule("reading back " + pageName(done, whole)));
    QByteArray out;
    out.reserve(length);
    for (qsizetype p = 0; p < whole; ++p)
        out.append(pages[size_t(p)]);
    // Of the last page, only the bytes that belong to the file are kept: 1300 bytes keep 276 of
    // the third page.
    if (partial)
        out.append(pages.back().left(length % kPage));
    return out;
}

// A read-back that fails or differs is -1 (the read's own error is its cause).
ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::_compareFile(const QByteArray &data) {
    const auto back = _readFilePartLength(data.size());
    if (!back)
        return causedBy(-1, back.error(), onModule("checking what was written"));
    // A read-back of the same length is compared by MD5.
    if (back->size() != data.size() || zvcrypto::md5Sum(*back) != zvcrypto::md5Sum(data))
        return deviceError(-1, onModule("checking what was written: the read-back differs"));
    return Step::success();
}

// ---- operations -----------------------------------------------------------------------------

ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::_performWriteFile(const QByteArray &data, uint8_t partition) {
    const std::string what = onModule("writing partition " + std::to_string(partition));
    progress("Opening: ");
    if (auto opened = _openPart(partition); !opened)
        return within(opened.error(), what);
    progress("DONE\n");

    // After a failed step the partition is closed, and the failure is reported even when the close
    // fails too.
    auto failAndClose = [this, &what](const Step &failure) -> Step {
        (void)_closePart();  // the failure is what counts
        return within(failure.error(), what);
    };
    progress("Erasing: ");
    if (auto erased = _erasePart(); !erased)
        return failAndClose(erased);
    progress("DONE\nWriting: ");
    if (auto written = _writeFilePart(data); !written)
        return failAndClose(written);
    progress("DONE\nChecking: ");
    if (auto compared = _compareFile(data); !compared)
        return failAndClose(compared);
    progress("DONE\nClosing: ");
    // The close is the last step; its failure fails the write even though the data was checked.
    auto closed = _closePart();
    if (!closed)
        return within(closed.error(), what);
    progress("DONE\n");
    return closed;
}

ZvResult<ZorvalinPartitionWriter::Descriptor> ZorvalinPartitionWriter::_performReadPartitionInfo(uint8_t partition) {
    const std::string what = onModule("reading the descriptor of partition " + std::to_string(partition));
    // Every failure here is -1, the failing step's error its cause.
    const auto none = [&what](const ZvError &cause) -> ZvResult<Descriptor> { return causedBy(-1, cause, what); };
    (void)_closePart();  // whatever was open
    if (auto opened = _openPart(kPartitionDescriptors); !opened)
        return none(opened.error());
    // The descriptor of partition N is page N of the descriptor partition.
    if (auto sought = _seekPart(partition); !sought) {
        (void)_closePart();
        return none(sought.error());
    }
    const auto page = _readPagePart();
    // The partition is closed even when the read failed; a failed read is reported before a failed
    // close.
    const auto closed = _closePart();
    if (!page)
        return none(page.error());
    if (!closed)
        return none(closed.error());
    // A page without the "FTABLE" mark gives no descriptor.
    auto info = ZorvalinPartitionInformation::partitionInfoWithData(*page);
    if (!info)
        return deviceError(-1, what + ": the page holds no descriptor");
    return info;
}

ZorvalinPartitionWriter::Step
ZorvalinPartitionWriter::_performWritePartitionInfo(const ZorvalinPartitionInformation &info) {
    const std::string what = onModule("writing the descriptor of partition " + std::to_string(info.partitionID()));
    const QByteArray page = info.data();
    // The descriptor's mark is checked before the module is touched, so a page without it is never
    // written.
    if (partition_info_verify(reinterpret_cast<const uint8_t *>(page.constData()), size_t(page.size())) != 0)
        return deviceError(-1, what + ": no descriptor mark");
    if (auto opened = _openPart(kPartitionDescriptors); !opened)
        return within(opened.error(), what);
    if (auto sought = _seekPart(info.partitionID()); !sought) {
        (void)_closePart();
        return within(sought.error(), what);
    }
    const auto written = _writePagePart(page);
    const auto closed = _closePart();
    // As with the read, the partition is closed in any case, and the write's failure counts before
    // the close's.
    if (!written)
        return within(written.error(), what);
    if (!closed)
        return within(closed.error(), what);
    return Step::success();
}

ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::_performWriteBinaryData(const QByteArray &data, uint32_t address,
                                                                               const QString &revision,
                                                                               uint8_t partition) {
    const std::string what = onModule("writing an image into partition " + std::to_string(partition));
    // The scrambled image must keep the length of the image, or nothing is written.
    const QByteArray scrambled = ZorvalinFirmwareFile::encodeData(data);
    if (scrambled.size() != data.size())
        return deviceError(-1, what + ": scrambling failed");

    auto read = _performReadPartitionInfo(partition);
    if (!read)
        return within(read.error(), what);
    auto info = std::dynamic_pointer_cast<ZorvalinFWPartitionInformation>(read.value());
    // Only a firmware descriptor of this very partition is ever written back.
    if (!info || info->partitionID() != partition)
        return deviceError(-1, what + ": the descriptor page describes something else");

    // The descriptor is first written as pending with the new image's length, address, both MD5
    // sums and revision; it is written again as not pending only after the file has been written
    // and checked.
    info->setPending(true);
    info->setDataDate(zvapiusb::ZorvalinTime::now());
    info->setDataLength(quint64(scrambled.size()));
    info->setDataAddr(address);
    info->setDataDecodedMD5(zvcrypto::md5Sum(data));
    info->setDataEncodedMD5(zvcrypto::md5Sum(scrambled));
    info->setDataRevision(revision);
    if (auto pending = _performWritePartitionInfo(*info); !pending)
        return within(pending.error(), what);

    // A failure here leaves the descriptor marked pending, holding the new image's values.
    if (auto written = _performWriteFile(scrambled, partition); !written)
        return within(written.error(), what);  // the descriptor stays pending

    info->setPending(false);
    if (auto complete = _performWritePartitionInfo(*info); !complete)
        return within(complete.error(), what);
    return Step::success();
}

ZorvalinPartitionWriter::Step ZorvalinPartitionWriter::_performWriteFirmwareFile(const ZorvalinFirmwareFile &package) {
    // The answer depends on the module's model and revision, as read from the channel.
    const bool needsCy = _needsCyFirmware();
    // Everything is settled before the module is touched: an image that cannot be built is
    // never replaced by a stale partition reported as written.
    const auto bin = package.bin();
    if (!bin)
        return causedBy(-1, bin.error(), onModule("building the main processor's image"));
    std::optional<QByteArray> cybin;
    // A second processor's image is built only for modules that need one and only when the package
    // has one; a package without it writes the main image alone.
    if (needsCy && package.hasCyFirmware()) {
        const auto built = package.cybin();
        if (!built)
            return causedBy(-1, built.error(), onModule("building the second processor's image"));
        cybin = *built;
    }
    // The main image is written first; when it fails, the second is not attempted.
    if (auto main = _performWriteBinaryData(*bin, package.binAddr(), package.revision(), kPartitionMain); !main)
        return main;
    if (cybin) {
        if (auto second = _performWriteBinaryData(*cybin, package.cybinAddr(), package.revision(), kPartitionSecond);
            !second)
            return second;
    }
    return Step::success();
}

ZorvalinPartitionWriter::Step
ZorvalinPartitionWriter::_performPrepareFirmwareUpdate(const ZorvalinFirmwareFile &package) {
    // The module's partition is flagged only after every image has been written and checked.
    if (auto written = _performWriteFirmwareFile(package); !written)
        return written;
    const bool needsCy = _needsCyFirmware();
    auto flagged = _flagPart(kPartitionMain);
    char text[32];
    if (flagged)
        std::snprintf(text, sizeof text, "PART FLAG: 0x%02X\n", unsigned(flagByte(kPartitionMain, needsCy)));
    else
        std::snprintf(text, sizeof text, "PART FLAG: ERROR\n");
    progress(text);
    return flagged;
}

// ---- module rules ---------------------------------------------------------------------------

int64_t ZorvalinPartitionWriter::_fwIntegerFromVersion(const QString &text) {
    // Anything other than three dot-separated parts gives 0, and so does a part equal to 255;
    // "1.1.0" gives 65536 + 256 = 65792, and "2.0.0" gives 131072.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 3)
        return 0;
    long long v[3];
    for (int k = 0; k < 3; ++k) {
        v[k] = leadingInteger(parts[k]);
        if (v[k] == 255)
            return 0;
    }
    return v[0] * 65536 + v[1] * 256 + v[2];
}

// True only for the ZVPRIME and "Zv Prime" models whose boot-loader revision is 2.0.0 or later; a
// revision that gives 0 never qualifies.
bool ZorvalinPartitionWriter::_needsCyFirmware() const {
    if (!m_channel)
        return false;
    const QString model = m_channel->modelName();
    if (model != QLatin1String("ZVPRIME") && model != QLatin1String("Zv Prime"))
        return false;
    return _fwIntegerFromVersion(m_channel->zvBslRevision()) >= _fwIntegerFromVersion(QStringLiteral("2.0.0"));
}

uint8_t ZorvalinPartitionWriter::flagByte(uint8_t partition, bool needsCyFirmware) {
    // Without the second processor the byte is the partition itself; with it, the low four bits of
    // the partition plus 0x30, so partition 2 becomes 0x32.
    return needsCyFirmware ? uint8_t((partition & 0x0F) | 0x30) : partition;
}

// ---- public asynchronous operations ---------------------------------------------------------

namespace {

using Operation = ZorvalinPartitionWriter::Operation;

// Why an operation cannot start on this channel; success when the port is open.
ZvResult<void> portOpen(const std::shared_ptr<PartitionChannel> &channel, const char *what) {
    // A missing channel and a closed port both give kNotConnected, with the module's name when one
    // is known.
    if (channel && channel->isPortOpen())
        return ZvResult<void>::success();
    const std::string module = channel ? channel->moduleName() : std::string();
    return deviceError(kNotConnected, module.empty() ? what : std::string(what) + " of " + module);
}

// The threads of the asynchronous operations (made on first use, before any operation starts).
zvapiusb::BackgroundStages &operationStages() {
    // A function-local static: the threads are made by the first operation and shared by all of
    // them.
    static zvapiusb::BackgroundStages stages;
    return stages;
}

// Hands an operation's answer to the main thread; a cancelled operation's answer is dropped there.
void deliver(const Operation &operation, std::function<void()> answer) {
    // The cancelled check runs at delivery, so an operation cancelled while its work was running
    // still delivers nothing.
    auto call = [operation, answer = std::move(answer)] {
        if (!operation->cancelled())
            answer();
    };
    // Without an application the answer runs at once, on the worker thread.
    if (QCoreApplication *app = QCoreApplication::instance())
        zvapiusb::zvPostQueued(app, std::move(call));
    else
        call();
}

// Runs the work on a thread of the library's and hands its result to done on the main thread;
// the writer lives as long as the work, the operation handle until the answer is delivered.
template <typename Result>
Operation runInBackground(std::shared_ptr<PartitionChannel> channel, ZorvalinPartitionWriter::Timeout timeout,
                          std::function<void(const Result &)> done,
                          std::function<Result(ZorvalinPartitionWriter &)> work) {
    // The handle is returned at once; its stop source stops the writer's runs, and deliver later
    // checks whether it was cancelled.
    auto operation = std::make_shared<ZorvalinPartitionOperation>();
    operationStages().start(
        [channel = std::move(channel), timeout, work = std::move(work), done = std::move(done),
         operation](std::stop_token stop) {
            // The writer is made on the worker thread and lives only as long as the work.
            ZorvalinPartitionWriter writer(channel, timeout, std::move(stop));
            // The result is held in a shared_ptr so that the answer, which may be copied to post
            // it, shares one copy of it.
            auto result = std::make_shared<const Result>(work(writer));
            deliver(operation, [done, result] {
                if (done)
                    done(*result);
            });
        },
        operation->stopSource());
    return operation;
}

}  // namespace

std::size_t ZorvalinPartitionWriter::runningOperations() { return operationStages().running(); }

ZvResult<Operation> ZorvalinPartitionWriter::writeFile(std::shared_ptr<PartitionChannel> channel,
                                                       const QByteArray &data, uint8_t partition, Done done,
                                                       Timeout stepTimeout) {
    // Refusals come back at once, on the caller's thread, and no operation is made.
    if (auto open = portOpen(channel, "writing a file into a partition"); !open)
        return open.error();
    // An empty file and one over kMaxFileLength are refused before any thread starts.
    if (data.isEmpty() || data.size() > kMaxFileLength)
        return firmwareError(ZvFirmwareErrorArgument,
                             "writing " + std::to_string(data.size()) + " bytes into a partition (1 to 127999 fit)");
    return runInBackground<Step>(
        std::move(channel), stepTimeout, std::move(done),
        [data, partition](ZorvalinPartitionWriter &w) { return w._performWriteFile(data, partition); });
}

ZvResult<Operation> ZorvalinPartitionWriter::readPartitionInfo(std::shared_ptr<PartitionChannel> channel,
                                                               uint8_t partition, InfoDone done, Timeout stepTimeout) {
    if (auto open = portOpen(channel, "reading a partition descriptor"); !open)
        return open.error();
    return runInBackground<ZvResult<Descriptor>>(
        std::move(channel), stepTimeout, std::move(done),
        [partition](ZorvalinPartitionWriter &w) { return w._performReadPartitionInfo(partition); });
}

ZvResult<Operation>
ZorvalinPartitionWriter::writePartitionInfo(std::shared_ptr<PartitionChannel> channel,
                                            std::shared_ptr<const ZorvalinPartitionInformation> info, Done done,
                                            Timeout stepTimeout) {
    if (auto open = portOpen(channel, "writing a partition descriptor"); !open)
        return open.error();
    // A null descriptor is refused before the module is touched.
    if (!info)
        return firmwareError(ZvFirmwareErrorArgument, "writing no partition descriptor");
    return runInBackground<Step>(std::move(channel), stepTimeout, std::move(done),
                                 [info](ZorvalinPartitionWriter &w) { return w._performWritePartitionInfo(*info); });
}

namespace {

// Opens and checks the package first (refusing at once when it cannot be used), then runs one
// package operation of the writer in the background.
ZvResult<Operation>
runPackageOperation(std::shared_ptr<PartitionChannel> channel, const QString &packagePath,
                    ZorvalinPartitionWriter::Done done, ZorvalinPartitionWriter::Timeout stepTimeout,
                    ZorvalinPartitionWriter::Step (ZorvalinPartitionWriter::*operation)(const ZorvalinFirmwareFile &)) {
    if (auto open = portOpen(channel, "writing firmware into the partitions"); !open)
        return open.error();
    // The package is opened and checked on the caller's thread, so a package that cannot be used
    // is refused at once, before any thread starts.
    auto package = ZorvalinFirmwareFile::openChecked(packagePath);
    if (!package)
        return package.error();
    return runInBackground<ZorvalinPartitionWriter::Step>(
        std::move(channel), stepTimeout, std::move(done),
        [package = std::move(package).value(), operation](ZorvalinPartitionWriter &w) {
            // The package is moved into the work, which calls the given member of the writer with
            // it.
            return (w.*operation)(package);
        });
}

}  // namespace

// Writes the package's images without flagging the partition.
ZvResult<Operation> ZorvalinPartitionWriter::writeFirmware(std::shared_ptr<PartitionChannel> channel,
                                                           const QString &packagePath, Done done, Timeout stepTimeout) {
    return runPackageOperation(std::move(channel), packagePath, std::move(done), stepTimeout,
                               &ZorvalinPartitionWriter::_performWriteFirmwareFile);
}

// The same writes as writeFirmware, followed by the flag of the main partition.
ZvResult<Operation> ZorvalinPartitionWriter::prepareFirmwareUpdate(std::shared_ptr<PartitionChannel> channel,
                                                                   const QString &packagePath, Done done,
                                                                   Timeout stepTimeout) {
    return runPackageOperation(std::move(channel), packagePath, std::move(done), stepTimeout,
                               &ZorvalinPartitionWriter::_performPrepareFirmwareUpdate);
}
