#pragma once
// What a program calling kolt includes: the high-level call with its
// settings, profiles and errors, and the version of the library.  Only this
// header and the ones it includes are installed.

#include "kolt/api/denoise.h"
#include "kolt/version.h"
