#include "journal/AttemptHold.h"

#include <utility>

#include "journal/JournalDatabase.h"

namespace veltrane::internal {
namespace {

Refusal notHeld() {
    return Refusal{ResultCode::failed, "the journal entry is not held"};
}

}  // namespace

AttemptHold::AttemptHold(std::shared_ptr<JournalDatabase> database, std::int64_t id)
    : database_(std::move(database)), id_(id) {}

AttemptHold::AttemptHold(AttemptHold&& other) noexcept
    : database_(std::move(other.database_)), id_(std::exchange(other.id_, 0)) {}

AttemptHold& AttemptHold::operator=(AttemptHold&& other) noexcept {
    if (this != &other) {
        release();
        database_ = std::move(other.database_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

AttemptHold::~AttemptHold() {
    release();
}

void AttemptHold::release(bool settled) {
    if (database_) database_->release(id_, settled);
    database_.reset();
}

std::filesystem::path AttemptHold::file() const {
    return database_ ? database_->file() : std::filesystem::path();
}

Result<> AttemptHold::update(const JournalEntry& entry) {
    if (!database_) return notHeld();
    return database_->answer(id_, entry);
}

Result<> AttemptHold::remove(bool flush) {
    if (!database_) return notHeld();
    auto removed = database_->remove(id_, flush);
    release(static_cast<bool>(removed));
    return removed;
}

Result<> AttemptHold::becomeApproval(const JournalEntry& entry) {
    if (!database_) return notHeld();
    auto kept = database_->keepApproval(id_, entry);
    release(static_cast<bool>(kept));
    return kept;
}

}  // namespace veltrane::internal
