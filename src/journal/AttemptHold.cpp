#include "journal/AttemptHold.h"

#include <utility>

#include "journal/JournalDatabase.h"

namespace veltrane::internal {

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

bool AttemptHold::update(const JournalEntry& entry, std::string* error) {
    if (!database_) {
        if (error != nullptr) *error = "the journal entry is not held";
        return false;
    }
    return database_->answer(id_, entry, error);
}

bool AttemptHold::remove(std::string* error, bool flush) {
    if (!database_) {
        if (error != nullptr) *error = "the journal entry is not held";
        return false;
    }
    const bool removed = database_->remove(id_, flush, error);
    release(removed);
    return removed;
}

bool AttemptHold::becomeApproval(const JournalEntry& entry, std::string* error) {
    if (!database_) {
        if (error != nullptr) *error = "the journal entry is not held";
        return false;
    }
    const bool kept = database_->keepApproval(id_, entry, error);
    release(kept);
    return kept;
}

}  // namespace veltrane::internal
