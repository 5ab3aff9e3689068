#include "common/allocator.h"
#include "support/test_support.h"

#include <cstdlib>
#include <unistd.h>
#include <vector>

using namespace appshell;

// The sanitizers bring allocators of their own (GCC says so with __SANITIZE_*, clang only
// through __has_feature).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define APPSHELL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define APPSHELL_SANITIZER_ALLOCATOR 1
#endif
#endif

// The settings must reach the C library: freed memory at the top of the heap stays for the next
// connection until the shell asks for it to be handed back (glibc's default hands back anything
// over 128 KB at every free).
TEST(Allocator, FreedTopOfHeapStaysUntilReleased)
{
#if !defined(__GLIBC__) || defined(APPSHELL_SANITIZER_ALLOCATOR)
    GTEST_SKIP() << "glibc's own allocator only";
#else
    allocator::configure();
    const char* start = static_cast<const char*>(::sbrk(0));
    // 768 KB in blocks small enough for the heap, as a burst of connections allocates.
    std::vector<void*> blocks;
    for (int i = 0; i < 16; ++i)
        blocks.push_back(std::malloc(48 * 1024));
    const char* grown = static_cast<const char*>(::sbrk(0));
    ASSERT_GT(grown - start, 512 * 1024) << "the blocks came from free space inside the heap";
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        std::free(*it);
    EXPECT_EQ(static_cast<const char*>(::sbrk(0)), grown);
    allocator::releaseFreeMemory();
    EXPECT_LT(static_cast<const char*>(::sbrk(0)), grown);
#endif
}
