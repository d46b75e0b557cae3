// Addresses of device-tree nodes translated to CPU physical resources.
#pragma once
#include "morva/types.h"

KERNEL_BEGIN

struct device_node;
struct resource;

// 0, or a negative error when the node has no index-th "reg" entry or it
// does not translate.
int of_address_to_resource(struct device_node *dev, int index, struct resource *r);

KERNEL_END
