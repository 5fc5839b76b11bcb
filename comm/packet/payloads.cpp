#include "comm/packet/payloads.h"

#include <algorithm>
#include <ostream>

#include "base/log.h"

TRELK_LOG_REGISTER(PROTOCOL)

namespace trelk {

bool Payloads::isEncodable() const {
  return std::all_of(list_.begin(), list_.end(),
                     [](const std::shared_ptr<Payload>& p) { return p->isEncodable(); });
}

bool Payloads::isValid() const {
  for (const std::shared_ptr<Payload>& p : list_) {
    if (!p->isValid()) {
      TLOG_WARN << "Payload invalid, type: '" << unsigned(p->type()) << "'";
      return false;
    }
  }
  return true;
}

Payloads::Payloads(const Payloads& other) {
  for (const std::shared_ptr<Payload>& p : other.list_) push_back(p);
}

Payloads& Payloads::operator=(const Payloads& other) {
  if (this == &other) return *this;
  clear();
  for (const std::shared_ptr<Payload>& p : other.list_) push_back(p);
  return *this;
}

Payloads::~Payloads() { releaseAll(); }

void Payloads::clear() {
  releaseAll();
  list_.clear();
  length_ = 0;
  lengthKnown_ = true;
}

void Payloads::take(Payload& payload) {
  if (payload.holders_ == 0) {
    payload.holder_ = this;
  } else {
    // A second list: neither can rely on hearing of a change any more.
    if (payload.holder_ != nullptr) {
      ++payload.holder_->elsewhere_;
      payload.holder_ = nullptr;
    }
    ++elsewhere_;
  }
  ++payload.holders_;
}

void Payloads::release(Payload& payload) {
  --payload.holders_;
  if (payload.holder_ == this) {
    payload.holder_ = nullptr;
  } else {
    --elsewhere_;
  }
}

void Payloads::releaseAll() {
  for (const std::shared_ptr<Payload>& p : list_) release(*p);
}

void Payloads::push_back(std::shared_ptr<Payload> payload) {
  take(*payload);
  if (lengthKnown_) length_ += payload->length();
  list_.push_back(std::move(payload));
}

void Payloads::lengthChanged() {
  lengthKnown_ = false;
  if (owner_ != nullptr) owner_->payloadLengthChanged();
}

size_t Payloads::length() const {
  if (lengthKnown_ && elsewhere_ == 0) return length_;
  size_t sum = 0;
  for (const std::shared_ptr<Payload>& p : list_) sum += p->length();
  length_ = sum;
  lengthKnown_ = true;
  return sum;
}

bool Payloads::encode(OBuffer& out) const {
  for (const std::shared_ptr<Payload>& p : list_) {
    if (!p->encode(out)) return false;
  }
  return true;
}

bool Payloads::forward() {
  for (const std::shared_ptr<Payload>& p : list_) {
    switch (p->state()) {
      case Payload::DECODED:
      case Payload::DECODE_ENCRYPTED:
      case Payload::DECODE_UNKNOWN_OPTIONAL:
        p->setState(Payload::ENCODABLE);
        break;
      default:
        return false;
    }
  }
  return true;
}

bool Payloads::removePayload(const std::shared_ptr<Payload>& payload) {
  const auto it = std::find(list_.begin(), list_.end(), payload);
  if (it == list_.end()) return false;
  release(**it);
  lengthKnown_ = false;
  list_.erase(it);
  return true;
}

std::shared_ptr<Payload> Payloads::getVerify() const {
  if (endsWithVerify()) return list_.back();
  return nullptr;
}

std::shared_ptr<Payload> Payloads::getPayload(Payload::type_t type, int index,
                                              std::shared_ptr<Payload>& container,
                                              int* count) const {
  if (index < 0) {
    if (count != nullptr) *count = 0;
    return nullptr;
  }
  int n = 0;
  for (const std::shared_ptr<Payload>& p : list_) {
    if (p->type() == type) {
      if (n == index) {
        container.reset();
        return p;
      }
      ++n;
    } else if (p->type() == Payload::CRYPTO) {
      int inside = 0;
      if (std::shared_ptr<Payload> match = p->getPayload(type, index - n, &inside)) {
        container = p;
        return match;
      }
      n += inside;
    }
    if (n > index) break;
  }
  if (count != nullptr) *count = n;
  return nullptr;
}

std::ostream& operator<<(std::ostream& os, const Payloads& payloads) {
  for (const std::shared_ptr<Payload>& p : payloads) p->print(os);
  return os;
}

}  // namespace trelk
