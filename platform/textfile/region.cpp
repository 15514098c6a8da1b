/*
 * Owns one anonymous memory mapping and resizes it by mapping, remapping or unmapping. Pointer and
 * size must change together, because munmap and mremap need the current length; a null pointer
 * with size 0 is the empty state, to which a moved-from object also returns.
 */
#include "region.h"

#include <new>
#include <sys/mman.h>
#include <utility>

namespace orlavo::textfile_detail {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// The advice is only a hint, so its result is ignored.
void adviseHuge(char *p, std::size_t bytes)
{
#ifdef MADV_HUGEPAGE
    if (bytes >= kHugePage)
        madvise(p, bytes, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

} // namespace

Region::Region(std::size_t bytes)
{
    resize(bytes);
}

Region::~Region()
{
    reset();
}

Region::Region(Region &&other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
{
}

Region &Region::operator=(Region &&other) noexcept
{
    if (this != &other) {
        reset();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void Region::reset() noexcept
{
    if (m_data)
        munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
}

void Region::resize(std::size_t bytes)
{
    if (bytes == m_size)
        return;
    if (bytes == 0) {
        reset();
        return;
    }
    // Growing may move the block, which makes earlier data() pointers stale. On failure the old
    // mapping and both fields are still intact.
    void *p;
    if (!m_data)
        p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    else
        p = mremap(m_data, m_size, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    m_data = static_cast<char *>(p);
    m_size = bytes;
    adviseHuge(m_data, m_size);
}

} // namespace orlavo::textfile_detail
