// The device record and its managed resources: what drivers and the
// library's device-managed helpers need of the device model so far. The
// driver core extends the record and implements the managed-resource list.
#pragma once
#include "morva/compiler.h"
#include "morva/gfp.h"
#include "morva/kobject.h"
#include "morva/types.h"

KERNEL_BEGIN

struct device {
	struct kobject kobj;
	struct device *parent;
	const char *init_name; // name until the kobject carries it
};

inline const char *dev_name(const struct device *dev)
{
	return dev->init_name ? dev->init_name : kobject_name(&dev->kobj);
}

void put_device(struct device *dev);

// Logs the message for the device and returns err.
int dev_err_probe(const struct device *dev, int err, const char *fmt, ...) __printf(3, 4);

// Managed resources: records released with the driver's detach, newest
// first, or explicitly.
typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name);
void devres_add(struct device *dev, void *res);
void devres_free(void *res);
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
// 0, or -ENOENT when nothing matched; the release is not called.
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
// As devres_destroy, but calls the release first.
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name);

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...) __printf(3, 4);
void devm_kfree(struct device *dev, const void *p);

KERNEL_END
