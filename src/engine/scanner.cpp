#include "engine/scanner.h"

namespace velk {

Scanner::Scanner(std::shared_ptr<Index> index) : index_(std::move(index)) {}

void Scanner::Stop() {}

std::shared_ptr<Scanner> NewScanner(std::shared_ptr<Index> index) {
  return std::make_shared<Scanner>(std::move(index));
}

}  // namespace velk
