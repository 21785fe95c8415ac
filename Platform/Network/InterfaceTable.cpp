#include "Platform/Network/InterfaceTable.h"

namespace kvn::net {

InterfaceTable& InterfaceTable::shared()
{
    static InterfaceTable* table = new InterfaceTable();  // kept until exit
    return *table;
}

}  // namespace kvn::net
