#include "OutputQueue.h"

#include <sys/socket.h>

#include <algorithm>

#include "Frame.h"
#include "Limits.h"

namespace ipcd {

using namespace ipc::wire;

void OutputQueue::appendReply(uint32_t serial, status_t status, const uint8_t* payload,
                              size_t size) {
    Header header;
    header.kind = REPLY;
    header.serial = serial;
    header.arg = status;
    appendFrame(out_, header, payload, size);
}

void OutputQueue::appendReplyBuiltInPlace(
    uint32_t serial, const std::function<status_t(std::vector<uint8_t>&)>& build) {
    const size_t at = out_.size();
    out_.resize(at + HEADER_SIZE);
    Header header;
    header.kind = REPLY;
    header.serial = serial;
    header.arg = build(out_);
    header.size = uint32_t(out_.size() - at - HEADER_SIZE);
    encodeHeader(header, out_.data() + at);
}

void OutputQueue::appendNotice(uint16_t kind, const uint8_t* payload, size_t size) {
    Header header;
    header.kind = kind;
    appendFrame(out_, header, payload, size);
}

bool OutputQueue::appendWithFd(uint16_t kind, int32_t arg, ipc::UniqueFd fd, uid_t from,
                               ConnId sender, size_t maxQueued) {
    if (fds_.size() >= maxQueued && !displaceOtherUid(from) && !displaceWithinUid(from, sender)) {
        return false;
    }
    Header header;
    header.kind = kind;
    header.arg = arg;
    fds_.push_back(QueuedFd{out_.size(), std::move(fd), from, sender, kind});
    ++queuedFrom_[from];
    ++*queuedFdsTotal_;
    appendFrame(out_, header, nullptr, 0);
    return true;
}

bool OutputQueue::displaceOtherUid(uid_t uid) {
    auto heaviestUid =
        std::max_element(queuedFrom_.begin(), queuedFrom_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    if (heaviestUid == queuedFrom_.end()) return false;
    auto own = queuedFrom_.find(uid);
    size_t ownCount = own == queuedFrom_.end() ? 0 : own->second;
    if (ownCount >= heaviestUid->second) return false;
    const uid_t victim = heaviestUid->first;
    return closeNewest([&](const QueuedFd& queued) { return queued.from == victim; });
}

bool OutputQueue::displaceWithinUid(uid_t uid, ConnId sender) {
    // At most MAX_QUEUED_FDS entries, scanned only when the queue is full.
    std::unordered_map<ConnId, size_t> queuedBy;
    for (const QueuedFd& queued : fds_) {
        if (queued.from == uid) ++queuedBy[queued.sender];
    }
    auto heaviest =
        std::max_element(queuedBy.begin(), queuedBy.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    auto own = queuedBy.find(sender);
    size_t ownCount = own == queuedBy.end() ? 0 : own->second;
    if (heaviest == queuedBy.end() || ownCount >= heaviest->second) return false;
    const ConnId victim = heaviest->first;
    return closeNewest([&](const QueuedFd& queued) { return queued.sender == victim; });
}

bool OutputQueue::closeNewest(const std::function<bool(const QueuedFd&)>& matches) {
    for (size_t i = fds_.size(); i-- > 0;) {
        if (matches(fds_[i])) {
            closeAt(i);
            return true;
        }
    }
    return false;
}

void OutputQueue::closeAt(size_t index) {
    // Every queued fd's frame is still wholly unsent (its fd would have
    // gone with its first byte), and is a header alone.
    const size_t offset = fds_[index].offset;
    const uid_t from = fds_[index].from;
    fds_.erase(fds_.begin() + ptrdiff_t(index));  // closes its fd
    --*queuedFdsTotal_;
    if (--queuedFrom_[from] == 0) queuedFrom_.erase(from);
    out_.erase(out_.begin() + ptrdiff_t(offset), out_.begin() + ptrdiff_t(offset + HEADER_SIZE));
    for (size_t i = index; i < fds_.size(); ++i) fds_[i].offset -= HEADER_SIZE;
}

void OutputQueue::dequeueFirst() {
    const uid_t from = fds_.front().from;
    fds_.erase(fds_.begin());  // closes its fd
    --*queuedFdsTotal_;
    if (--queuedFrom_[from] == 0) queuedFrom_.erase(from);
}

status_t OutputQueue::write(int socket) {
    while (head_ < out_.size()) {
        // One sendmsg per run of bytes up to the next frame that carries an
        // fd; that fd goes with the first byte of its frame.
        size_t end = out_.size();
        int passFd = -1;
        if (!fds_.empty()) {
            if (fds_.front().offset == head_) {
                passFd = fds_.front().fd.get();
                if (fds_.size() > 1) end = fds_[1].offset;
            } else {
                end = fds_.front().offset;
            }
        }
        iovec iov{out_.data() + head_, end - head_};
        ssize_t sent =
            sendPieces(socket, &iov, 1, &passFd, passFd >= 0 ? 1 : 0, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (sent == -EINTR) continue;
            if (sent == -EAGAIN || sent == -EWOULDBLOCK) break;
            if (sent == -ETOOMANYREFS && passFd >= 0) {
                // The kernel holds too many fds in flight for us: give up
                // this INCOMING (its client sees end of stream), keep the peer.
                dequeueFirst();
                head_ += HEADER_SIZE;
                continue;
            }
            return status_t(sent);
        }
        if (passFd >= 0) {
            if (fds_.front().kind == INCOMING) ++handed_;
            dequeueFirst();  // the peer has its own copy now
        }
        head_ += size_t(sent);
    }
    if (head_ == out_.size()) {
        out_.clear();
        head_ = 0;
        if (out_.capacity() > OUTPUT_KEEP_CAPACITY) std::vector<uint8_t>().swap(out_);
        return ipc::OK;
    }
    // Keep the buffer from creeping: move the unsent tail to the front once
    // the sent part dominates.
    if (head_ > out_.size() / 2) {
        out_.erase(out_.begin(), out_.begin() + ptrdiff_t(head_));
        for (QueuedFd& queued : fds_) queued.offset -= head_;
        head_ = 0;
    }
    return -EAGAIN;
}

void OutputQueue::clear() {
    std::vector<uint8_t>().swap(out_);
    head_ = 0;
    *queuedFdsTotal_ -= fds_.size();
    fds_.clear();  // closes the INCOMING fds it still held
    queuedFrom_.clear();
}

void HeldBytes::update(uid_t uid, size_t* held, size_t now) {
    if (now == *held) return;
    total_ += now - *held;  // modulo arithmetic: a shrink subtracts
    auto ofUid = byUid_.try_emplace(uid, 0).first;
    if ((ofUid->second += now - *held) == 0) byUid_.erase(ofUid);
    if (now < *held) freedSinceTrim_ += *held - now;
    *held = now;
}

size_t HeldBytes::ofUid(uid_t uid) const {
    auto found = byUid_.find(uid);
    return found == byUid_.end() ? 0 : found->second;
}

}  // namespace ipcd
