// The names, the reader and the writer of the document file in one include.
// Include the unit you use instead: core/orvanexml_names.h,
// core/orvanexml_reader.h, core/orvanexml_writer.h.
#pragma once

#include "core/orvanexml_names.h"
#include "core/orvanexml_reader.h"
#include "core/orvanexml_writer.h"
