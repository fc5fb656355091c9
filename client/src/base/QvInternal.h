// The mark of the library's internal classes and functions. They are never
// exported from the shared library: the library's own tests, fuzzers and
// benchmarks reach them by linking the static build of the same objects.
// The mark says so at the declaration; it expands to nothing.
#ifndef QV_INTERNAL_H
#define QV_INTERNAL_H

#define QV_INTERNAL

#endif  // QV_INTERNAL_H
