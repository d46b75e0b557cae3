// Hot-plug events: the KEY=value environment, the netlink broadcast with
// sequence numbers, the helper program and events written to "uevent".
#include "morva/kobject.h"
#include "morva/array_size.h"
#include "morva/ctype.h"
#include "morva/errno.h"
#include "morva/gfp.h"
#include "morva/list.h"
#include "morva/mutex.h"
#include "morva/netlink.h"
#include "morva/panic.h"
#include "morva/printk.h"
#include "morva/ratelimit.h"
#include "morva/slab.h"
#include "morva/sprintf.h"
#include "morva/string.h"
#include "morva/uevent_net.h"
#include "morva/uuid.h"

// Builds the environment of a device event, numbers it, sends it over netlink and, if one is
// configured, starts a helper program. kobject_uevent_env does this for kernel callers, and
// kobject_synth_uevent parses text such as "add" with arguments and feeds it into the same path.
// One kobj_uevent_env travels through the steps: add_uevent_var appends to its buffer,
// alloc_uevent_skb copies that buffer into a message, and the helper takes the structure over at
// the end. Messages from user space take a separate path, from uevent_net_rcv to
// uevent_net_broadcast, which shares the sequence counter.
KERNEL_BEGIN

constinit atomic64_t uevent_seqnum = ATOMIC64_INIT(0);
constinit char uevent_helper[UEVENT_HELPER_PATH_LEN] = "";

// Sockets that receive untagged events. Walk or change the list with uevent_sock_mutex held.
constinit struct list_head uevent_sock_list = LIST_HEAD_INIT(uevent_sock_list);
DEFINE_MUTEX(uevent_sock_mutex);

namespace {

// Indexed by enum kobject_action in both directions, text to number and number to text, so the
// order must match the enum.
constexpr const char *kobject_actions[] = {"add", "remove", "change", "move", "online", "offline", "bind", "unbind"};
constexpr int UEVENT_GROUP = 1;

// Matches the first word of buf against the action names. On success args points behind the first
// space, or is null when there is no space; on failure neither output is written.
int kobject_action_type(const char *buf, size_t count, enum kobject_action *type, const char **args)
{
	int ret = -EINVAL;
	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return ret;

	size_t count_first;
	const char *args_start = static_cast<const char *>(memchr(buf, ' ', count));
	if (args_start) {
		count_first = (size_t)(args_start - buf);
		args_start = args_start + 1;
	} else {
		count_first = count;
	}
	for (int action = 0; action < (int)ARRAY_SIZE(kobject_actions); action++) {
		if (strncmp(kobject_actions[action], buf, count_first) != 0)
			continue;
		// strncmp compared just the typed length, so a mere prefix gets this far. "on" matches the
		// start of "online", but the name goes on with 'l' and is refused.
		if (kobject_actions[action][count_first] != '\0')
			continue;
		if (args)
			*args = args_start;
		*type = (enum kobject_action)action;
		ret = 0;
		break;
	}
	return ret;
}

// Returns the position of delim, or buf_end + 1 if the word runs to the end of the text. buf_end
// is the last character itself, not one past it. An empty word or a character other than a letter
// or digit gives null.
const char *action_arg_word_end(const char *buf, const char *buf_end, char delim)
{
	const char *next = buf;
	while (next <= buf_end && *next != delim)
		if (!isalnum(*next++))
			return nullptr;
	if (next == buf)
		return nullptr;
	return next;
}

// Turns "<uuid> A=1" into the variables SYNTH_UUID=<uuid> and SYNTH_ARG_A=1. On success the caller
// owns *ret_env and must free it; on failure it is freed here and *ret_env stays unset.
int kobject_action_args(const char *buf, size_t count, struct kobj_uevent_env **ret_env)
{
	struct kobj_uevent_env *env = nullptr;
	const char *next, *buf_end, *key;
	int key_len;
	int r = -EINVAL;

	if (count && (buf[count - 1] == '\n' || buf[count - 1] == '\0'))
		count--;
	if (!count)
		return -EINVAL;

	env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(*env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	// The UUID comes first.
	if (count < UUID_STRING_LEN || !uuid_is_valid(buf) || add_uevent_var(env, "SYNTH_UUID=%.*s", UUID_STRING_LEN, buf))
		goto out;

	// Then " key=value" groups of letters and digits.
	buf_end = buf + count - 1;
	buf += UUID_STRING_LEN;
	// Each round starts on the space before a pair. For " A=1" the key is "A", the value "1", and
	// next ends one past buf_end, which stops the loop.
	while (buf <= buf_end) {
		if (*buf != ' ')
			goto out;
		key = buf + 1;
		if (key > buf_end)
			goto out;
		next = action_arg_word_end(key, buf_end, '=');
		// A key that reaches the end of the text has no '=' after it, so it is refused. For a
		// value the same position is the normal end.
		if (!next || next > buf_end)
			goto out;
		key_len = (int)(next - key);
		const char *val = next + 1;
		if (val > buf_end)
			goto out;
		next = action_arg_word_end(val, buf_end, ' ');
		if (!next)
			goto out;
		if (add_uevent_var(env, "SYNTH_ARG_%.*s=%.*s", key_len, key, (int)(next - val), val))
			goto out;
		buf = next;
	}
	r = 0;
out:
	if (r)
		kfree(env);
	else
		*ret_env = env;
	return r;
}

// A namespace-tagged object runs the helper only in the initial namespace.
int kobj_usermode_filter(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
	if (ops) {
		const void *init_ns = ops->initial_ns();
		const void *ns = kobj->ktype->namespace_(kobj);
		// Nonzero tells the caller to skip the helper.
		return ns != init_ns;
	}
	return 0;
}

// Appends the subsystem name to the environment buffer as the helper's only argument. The copy
// lives as long as env, which matters because the helper is started without waiting for it.
int init_uevent_argv(struct kobj_uevent_env *env, const char *subsystem)
{
	int buffer_size = (int)sizeof(env->buf) - env->buflen;
	int len = (int)strscpy(&env->buf[env->buflen], subsystem, buffer_size);
	if (len < 0) {
		pr_warn("%s: insufficient buffer space (%u left) for %s\n", "init_uevent_argv", buffer_size, subsystem);
		return -ENOMEM;
	}
	env->argv[0] = uevent_helper;
	env->argv[1] = &env->buf[env->buflen];
	env->argv[2] = nullptr;
	env->buflen += len + 1;
	return 0;
}

// Removes each MODALIAS string and closes the gap in both the buffer and the pointer array. With
// "A=1", "MODALIAS=x", "B=2" (4 + 11 + 4 bytes), the last 4 bytes move from offset 15 to 4, the
// pointer to "B=2" drops by 11 and buflen falls from 19 to 8.
void zap_modalias_env(struct kobj_uevent_env *env)
{
	static const char modalias_prefix[] = "MODALIAS=";
	for (int i = 0; i < env->envp_idx;) {
		if (strncmp(env->envp[i], modalias_prefix, sizeof(modalias_prefix) - 1)) {
			i++;
			continue;
		}
		size_t len = strlen(env->envp[i]) + 1;
		if (i != env->envp_idx - 1) {
			// Move the following strings down over the removed one.
			memmove(env->envp[i], env->envp[i + 1], env->buflen - (env->envp[i + 1] - env->envp[0]));
			for (int j = i; j < env->envp_idx - 1; j++)
				env->envp[j] = env->envp[j + 1] - len;
		}
		// i is not advanced, because the next string now sits in this slot and must be tested as
		// well.
		env->envp_idx--;
		env->envp[env->envp_idx] = nullptr;
		env->buflen -= (int)len;
	}
}

// Sends one shared message to each listed socket that has listeners. The message is built when the
// first such socket is found, so an event nobody listens to costs no allocation and returns 0.
int uevent_net_broadcast_untagged(struct kobj_uevent_env *env, const char *action_string, const char *devpath)
{
	struct sk_buff *skb = nullptr;
	int retval = 0;

	mutex_lock(&uevent_sock_mutex);
	for (struct list_head *p = uevent_sock_list.next; p != &uevent_sock_list; p = p->next) {
		struct uevent_sock *ue_sk = container_of(p, struct uevent_sock, list);
		struct sock *uevent_sock = ue_sk->sk;
		if (!netlink_has_listeners(uevent_sock, UEVENT_GROUP))
			continue;
		if (!skb) {
			// Stands as the result if the allocation fails; the next socket with listeners tries
			// again.
			retval = -ENOMEM;
			skb = alloc_uevent_skb(env, action_string, devpath);
			if (!skb)
				continue;
		}
		// netlink_broadcast consumes a reference, so each send gets its own and the first one is
		// kept for the next socket. consume_skb drops that one after the loop.
		retval = netlink_broadcast(uevent_sock, skb_get(skb), 0, UEVENT_GROUP, GFP_KERNEL);
		// No listener or no room at one of them is not the sender's error.
		if (retval == -ENOBUFS || retval == -ESRCH)
			retval = 0;
	}
	mutex_unlock(&uevent_sock_mutex);
	consume_skb(skb);
	return retval;
}

// Sends to a single socket, so the message's only reference goes straight to netlink_broadcast and
// nothing is left to release here.
int uevent_net_broadcast_tagged(struct sock *usk, struct kobj_uevent_env *env, const char *action_string,
				const char *devpath)
{
	struct sk_buff *skb = alloc_uevent_skb(env, action_string, devpath);
	if (!skb)
		return -ENOMEM;
	int ret = netlink_broadcast(usk, skb, 0, UEVENT_GROUP, GFP_KERNEL);
	if (ret == -ENOBUFS || ret == -ESRCH)
		ret = 0;
	return ret;
}

// Chooses between one network namespace's socket and the whole list. An object without namespace
// operations of its own borrows those of its kset's parent.
int kobject_uevent_net_broadcast(struct kobject *kobj, struct kobj_uevent_env *env, const char *action_string,
				 const char *devpath)
{
	const struct kobj_ns_type_operations *ops = kobj_ns_ops(kobj);
	const void *net = nullptr;

	if (!ops && kobj->kset) {
		struct kobject *ksobj = &kobj->kset->kobj;
		if (ksobj->parent)
			ops = kobj_ns_ops(ksobj->parent);
	}
	if (ops && ops->netlink_ns && kobj->ktype && kobj->ktype->namespace_ && ops->type == KOBJ_NS_TYPE_NET)
		net = kobj->ktype->namespace_(kobj);
	if (net) {
		struct uevent_sock *ue_sk = net_uevent_sock(static_cast<const struct net *>(net));
		if (ue_sk)
			return uevent_net_broadcast_tagged(ue_sk->sk, env, action_string, devpath);
		// The namespace has no socket, so there is nobody to tell; that counts as success.
		return 0;
	}
	return uevent_net_broadcast_untagged(env, action_string, devpath);
}

// Keeps the pointer and not a copy, so msg must outlive the acknowledgement; the callers pass
// string literals.
void uevent_set_err(struct netlink_ext_ack *extack, const char *msg)
{
	do_trace_netlink_extack(msg);
	if (extack)
		extack->_msg = msg;
}

// Relays a message user space wrote to the namespace's socket, with the
// next sequence number appended, to that namespace's listeners.
int uevent_net_broadcast(struct sock *usk, struct sk_buff *skb, struct netlink_ext_ack *extack)
{
	// "SEQNUM=" with its terminator takes 8 bytes, and the largest 64-bit number has 20 digits, so
	// 28 of the 29 bytes can be used.
	char buf[sizeof("SEQNUM=") + 21];
	int len = snprintf(buf, sizeof(buf), "SEQNUM=%llu", (unsigned long long)atomic64_inc_return(&uevent_seqnum));
	// The number is already taken at this point, so a refused message leaves a gap in the
	// sequence. The extra 1 is for the terminator, which is sent too.
	if (skb_headlen(skb) + (unsigned int)len + 1 > (unsigned int)UEVENT_BUFFER_SIZE) {
		uevent_set_err(extack, "uevent message too big");
		return -EINVAL;
	}
	// The copy gets len + 1 bytes of room at its tail, which skb_put claims below.
	struct sk_buff *skbc = skb_copy_expand(skb, 0, len + 1, GFP_KERNEL);
	if (!skbc)
		return -ENOMEM;
	memcpy(skb_put(skbc, (unsigned int)len + 1), buf, (size_t)len + 1);
	// Listeners get the payload without the netlink message header, and
	// port 0 tells them it comes from the kernel.
	skb_pull(skbc, NLMSG_HDRLEN);
	netlink_skb_set_dst(skbc, 0, UEVENT_GROUP);
	int ret = netlink_broadcast(usk, skbc, 0, UEVENT_GROUP, GFP_KERNEL);
	if (ret == -ENOBUFS || ret == -ESRCH)
		ret = 0;
	return ret;
}

// Runs for a message in the received buffer, with uevent_sock_mutex already held by
// uevent_net_rcv. The sender needs CAP_SYS_ADMIN in the user namespace that owns its network
// namespace.
int uevent_net_rcv_skb(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net *net = netlink_skb_sender_net(skb);
	if (!netlink_ns_capable(skb, net_user_ns(net), CAP_SYS_ADMIN)) {
		uevent_set_err(extack, "missing CAP_SYS_ADMIN capability");
		return -EPERM;
	}
	struct uevent_sock *ue_sk = net_uevent_sock(net);
	if (!ue_sk)
		return -ENODEV;
	return uevent_net_broadcast(ue_sk->sk, skb, extack);
}

} // namespace

// Input callback of the sockets made in uevent_net_init. Holding the mutex throughout keeps
// relayed messages from interleaving with untagged kernel broadcasts.
void uevent_net_rcv(struct sk_buff *skb)
{
	mutex_lock(&uevent_sock_mutex);
	netlink_rcv_skb(skb, uevent_net_rcv_skb);
	mutex_unlock(&uevent_sock_mutex);
}

// Lays out "action@devpath", a terminator, then the environment strings with theirs. The 2 in len
// covers '@' and the terminator: "add" and "/devices/x" need 3 + 10 + 2 = 15 bytes.
struct sk_buff *alloc_uevent_skb(struct kobj_uevent_env *env, const char *action_string, const char *devpath)
{
	size_t len = strlen(action_string) + strlen(devpath) + 2;
	struct sk_buff *skb = alloc_skb((unsigned int)(len + env->buflen), GFP_KERNEL);
	if (!skb)
		return nullptr;
	char *scratch = static_cast<char *>(skb_put(skb, (unsigned int)len));
	snprintf(scratch, len, "%s@%s", action_string, devpath);
	memcpy(skb_put(skb, (unsigned int)env->buflen), env->buf, env->buflen);
	netlink_skb_set_cb(skb, 0, UEVENT_GROUP, 0, 0);
	return skb;
}

// Frees the kobj_uevent_env that was handed over as the helper's data.
void cleanup_uevent_env(struct subprocess_info *info) { kfree(subprocess_info_data(info)); }

// Formats one KEY=value string at the end of the buffer and records its address in envp. On
// failure envp_idx and buflen stay as they were, so the partial text is not part of the
// environment.
int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...)
{
	if (env->envp_idx >= UEVENT_NUM_ENVP) {
		WARN(1, "add_uevent_var: too many keys\n");
		return -ENOMEM;
	}
	va_list args;
	va_start(args, format);
	int len = vsnprintf(&env->buf[env->buflen], sizeof(env->buf) - env->buflen, format, args);
	va_end(args);
	// vsnprintf returns the length without the terminator, so a length equal to the remaining room
	// already means the text was cut.
	if (len >= (int)(sizeof(env->buf) - env->buflen)) {
		WARN(1, "add_uevent_var: buffer size too small\n");
		return -ENOMEM;
	}
	env->envp[env->envp_idx++] = &env->buf[env->buflen];
	env->buflen += len + 1;
	return 0;
}

// Returns 0 without sending when the object is suppressed, the kset's filter declines or there is
// no subsystem name. The strings in envp_ext, a null-terminated array, are copied, so the caller
// keeps them.
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp_ext[])
{
	struct kobj_uevent_env *env;
	const char *action_string = kobject_actions[action];
	const char *devpath = nullptr;
	const char *subsystem;
	struct kobject *top_kobj;
	struct kset *kset;
	const struct kset_uevent_ops *uevent_ops;
	int i = 0;
	int retval = 0;

	// Once "remove" was attempted, deletion must not send another.
	if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;

	// An object outside any kset uses the rules of its nearest ancestor that has one.
	top_kobj = kobj;
	while (!top_kobj->kset && top_kobj->parent)
		top_kobj = top_kobj->parent;
	if (!top_kobj->kset)
		return -EINVAL;

	kset = top_kobj->kset;
	uevent_ops = kset->uevent_ops;

	if (kobj->uevent_suppress)
		return 0;
	if (uevent_ops && uevent_ops->filter)
		if (!uevent_ops->filter(kobj))
			return 0;

	if (uevent_ops && uevent_ops->name)
		subsystem = uevent_ops->name(kobj);
	else
		subsystem = kobject_name(&kset->kobj);
	if (!subsystem)
		return 0;

	env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	if (!env)
		return -ENOMEM;

	devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath) {
		retval = -ENOENT;
		goto exit;
	}

	retval = add_uevent_var(env, "ACTION=%s", action_string);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "DEVPATH=%s", devpath);
	if (retval)
		goto exit;
	retval = add_uevent_var(env, "SUBSYSTEM=%s", subsystem);
	if (retval)
		goto exit;
	if (envp_ext) {
		for (i = 0; envp_ext[i]; i++) {
			retval = add_uevent_var(env, "%s", envp_ext[i]);
			if (retval)
				goto exit;
		}
	}

	// Called after the standard variables are in place and before the number is taken, so a
	// failure here uses up no sequence number.
	if (uevent_ops && uevent_ops->uevent) {
		retval = uevent_ops->uevent(kobj, env);
		if (retval)
			goto exit;
	}

	switch (action) {
	case KOBJ_ADD:
		kobj->state_add_uevent_sent = 1;
		break;
	case KOBJ_UNBIND:
		// Must follow the uevent callback, which may have added a MODALIAS of its own.
		zap_modalias_env(env);
		break;
	default:
		break;
	}

	retval = add_uevent_var(env, "SEQNUM=%llu", (unsigned long long)atomic64_inc_return(&uevent_seqnum));
	if (retval)
		goto exit;

	retval = kobject_uevent_net_broadcast(kobj, env, action_string, devpath);

	// HOME, PATH and the argument are added after the broadcast has copied the buffer, so
	// listeners do not see them. From here on retval reports the helper's start and no longer the
	// broadcast.
	if (uevent_helper[0] && !kobj_usermode_filter(kobj)) {
		struct subprocess_info *info;
		retval = add_uevent_var(env, "HOME=/");
		if (retval)
			goto exit;
		retval = add_uevent_var(env, "PATH=/sbin:/bin:/usr/sbin:/usr/bin");
		if (retval)
			goto exit;
		retval = init_uevent_argv(env, subsystem);
		if (retval)
			goto exit;
		retval = -ENOMEM;
		// envp has a spare slot after the last string, so it ends in null.
		info = call_usermodehelper_setup(env->argv[0], env->argv, env->envp, GFP_KERNEL, nullptr,
						 cleanup_uevent_env, env);
		if (info) {
			retval = call_usermodehelper_exec(info, UMH_NO_WAIT);
			env = nullptr; // freed by the helper's cleanup
		}
	}
exit:
	kfree(devpath);
	kfree(env);
	return retval;
}

int kobject_uevent(struct kobject *kobj, enum kobject_action action) { return kobject_uevent_env(kobj, action, nullptr); }

// Accepts an action alone or an action followed by a UUID and key=value pairs. Without arguments
// the event carries SYNTH_UUID=0, which tells listeners it was requested by hand.
int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count)
{
	// Static, so all objects share one limit on the warnings below.
	static DEFINE_RATELIMIT_STATE(synth_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	const char *action_args;
	enum kobject_action action;
	const char *msg = nullptr, *devpath;
	struct kobj_uevent_env *env = nullptr;
	int r;

	r = kobject_action_type(buf, count, &action, &action_args);
	if (r) {
		msg = "unknown uevent action string";
		goto out;
	}
	if (!action_args) {
		char synth0[] = "SYNTH_UUID=0";
		char *no_uuid_envp[] = {synth0, nullptr};
		r = kobject_uevent_env(kobj, action, no_uuid_envp);
		goto out;
	}
	// The count left over still includes a trailing newline or terminator, which
	// kobject_action_args strips again.
	r = kobject_action_args(action_args, count - (size_t)(action_args - buf), &env);
	if (r == -EINVAL) {
		msg = "incorrect uevent action arguments";
		goto out;
	}
	if (r)
		goto out;
	// env was zeroed on allocation, so envp ends in null as envp_ext requires. Its strings are
	// copied into a second environment and it can be freed right after.
	r = kobject_uevent_env(kobj, action, env->envp);
	kfree(env);
out:
	if (r) {
		devpath = kobject_get_path(kobj, GFP_KERNEL);
		if (__ratelimit(&synth_rs))
			pr_warn("synth uevent: %s: %s\n", devpath ? devpath : "unknown device",
				msg ? msg : "failed to send uevent");
		kfree(devpath);
	}
	return r;
}

// Creates the namespace's socket. It joins the shared list only if the initial user namespace owns
// the network namespace; any other is reached just by tagged events and relayed messages.
int uevent_net_init(struct net *net)
{
	auto *ue_sk = static_cast<struct uevent_sock *>(kzalloc(sizeof(struct uevent_sock), GFP_KERNEL));
	if (!ue_sk)
		return -ENOMEM;
	ue_sk->sk = uevent_netlink_kernel_create(net, uevent_net_rcv);
	if (!ue_sk->sk) {
		pr_err("kobject_uevent: unable to create netlink socket!\n");
		kfree(ue_sk);
		return -ENODEV;
	}
	net_set_uevent_sock(net, ue_sk);
	if (net_owned_by_init_user_ns(net)) {
		mutex_lock(&uevent_sock_mutex);
		list_add_tail(&ue_sk->list, &uevent_sock_list);
		mutex_unlock(&uevent_sock_mutex);
	}
	return 0;
}

void uevent_net_exit(struct net *net)
{
	struct uevent_sock *ue_sk = net_uevent_sock(net);
	if (!ue_sk)
		return;
	// The same test as in uevent_net_init, since a socket that was not listed must not be
	// unlinked. Unlinking comes before the release so that a broadcast walking the list cannot
	// meet a released socket.
	if (net_owned_by_init_user_ns(net)) {
		mutex_lock(&uevent_sock_mutex);
		list_del(&ue_sk->list);
		mutex_unlock(&uevent_sock_mutex);
	}
	netlink_kernel_release(ue_sk->sk);
	net_set_uevent_sock(net, nullptr);
	kfree(ue_sk);
}

KERNEL_END
