// The translation unit that carries a precompiled header; it has no code of its own.
