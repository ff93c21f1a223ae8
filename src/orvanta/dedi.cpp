// The engine instance that the program uses, compiled once for every unit that includes
// dedi.hpp.
#include "dedi_definitions.hpp"

namespace iseqlib {

template class Dedi_Model<float>;

}  // namespace iseqlib
