// The shared library's own file: its code is the whole core, linked in whole.
