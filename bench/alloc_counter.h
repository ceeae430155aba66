// The driver's side of the allocation count: a file holding one 64-bit counter, which the
// preloaded alloc_count library of the program under test increments.
#pragma once

#include <cstdint>
#include <string>

class alloc_counter {
  public:
    explicit alloc_counter(std::string path);
    ~alloc_counter();
    alloc_counter(const alloc_counter&) = delete;
    alloc_counter& operator=(const alloc_counter&) = delete;

    bool ok() const { return count_ != nullptr; }
    const std::string& path() const { return path_; }
    std::uint64_t value() const;

  private:
    std::string path_;
    std::uint64_t* count_ = nullptr;
};
