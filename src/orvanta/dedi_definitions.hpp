// Every body of the engine's operations: include it to compile an instance of Dedi_Model
// other than the program's (Dedi_Model<float>, compiled in dedi.cpp).
#pragma once

#include "dedi.hpp"
#include "dedi_commands.hpp"
#include "dedi_discovery.hpp"
#include "dedi_generators.hpp"
#include "dedi_output.hpp"
