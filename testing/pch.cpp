// Compiled only to give the shared precompiled header a target of its own.
