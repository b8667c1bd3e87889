// NOT_INLINED keeps a function out of its callers, so that the buffers of a rare path (an entry too long for
// the walk's fixed buffers) stay out of the frames of the common one.
#ifndef HIVEHOUND_SEARCH_NOT_INLINED_H
#define HIVEHOUND_SEARCH_NOT_INLINED_H

#if defined(__GNUC__)
#define NOT_INLINED __attribute__((noinline))
#elif defined(_MSC_VER)
#define NOT_INLINED __declspec(noinline)
#else
#define NOT_INLINED
#endif

#endif
