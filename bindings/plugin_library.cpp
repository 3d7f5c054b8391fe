// The shipped shared library is the core library linked whole, plus one platform binding; it
// has no code of its own.
