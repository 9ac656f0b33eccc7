#include "engine/shared_records.h"

namespace velk {

void RetiredRecords::Release() const {
  // A loop rather than the destructor's recursion: an old snapshot kept
  // through many changes holds a long chain.
  const RetiredRecords* node = this;
  while (node && node->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    auto* dead = const_cast<RetiredRecords*>(node);
    for (const FileRecord* r : dead->dropped) r->Release();
    node = dead->next.Detach();
    delete dead;
  }
}

}  // namespace velk
