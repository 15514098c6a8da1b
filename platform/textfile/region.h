#pragma once
// Anonymous private memory for the number list's two big arrays. Mapped
// directly so that it can shrink and grow in place and ask for huge pages,
// which cuts the page-fault cost of a gigabyte-sized import by a lot.
#include <cstddef>

namespace orlavo::textfile_detail {

class Region final {
public:
    Region() = default;
    explicit Region(std::size_t bytes); // throws std::bad_alloc
    ~Region();
    Region(Region &&other) noexcept;
    Region &operator=(Region &&other) noexcept;
    Region(const Region &) = delete;
    Region &operator=(const Region &) = delete;

    char *data() const noexcept { return m_data; }
    std::size_t size() const noexcept { return m_size; }
    // Keeps the first bytes; the contents stay where they are when shrinking.
    void resize(std::size_t bytes); // throws std::bad_alloc
    void reset() noexcept;

private:
    char *m_data = nullptr;
    std::size_t m_size = 0;
};

} // namespace orlavo::textfile_detail
