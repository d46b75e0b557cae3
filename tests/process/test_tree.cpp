// walk_process_tree over a hand-built process tree: depth first and
// pre-order through every thread's children; a positive answer descends, zero
// skips the subtree, a negative one stops the walk.
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "morva/sched.h"
#include "morva/sched/signal.h"
#include "morva/sched/task.h"

namespace {

using namespace kernel;

struct tree {
	std::map<std::string, task_struct> t;
	std::map<std::string, signal_struct> sig;
	std::map<const task_struct *, std::string> name;

	task_struct *process(const std::string &n, task_struct *parent)
	{
		task_struct *p = &t[n];
		signal_struct *s = &sig[n];
		name[p] = n;
		INIT_LIST_HEAD(&s->thread_head);
		p->signal = s;
		p->group_leader = p;
		list_add_tail(&p->thread_node, &s->thread_head);
		INIT_LIST_HEAD(&p->children);
		if (parent) {
			p->real_parent = parent;
			list_add_tail(&p->sibling, &parent->children);
		}
		return p;
	}
	task_struct *thread(const std::string &n, task_struct *leader)
	{
		task_struct *p = &t[n];
		name[p] = n;
		p->signal = leader->signal;
		p->group_leader = leader;
		list_add_tail(&p->thread_node, &leader->signal->thread_head);
		INIT_LIST_HEAD(&p->children);
		return p;
	}
};

struct walk {
	std::string seen;
	std::map<std::string, int> answer; // default 1: descend
	tree *tr;
};

int visit(task_struct *p, void *data)
{
	walk *w = static_cast<walk *>(data);
	const std::string &n = w->tr->name[p];
	w->seen += n + " ";
	auto it = w->answer.find(n);
	return it == w->answer.end() ? 1 : it->second;
}

TEST(ProcessTree, DepthFirstPreOrderThroughThreads)
{
	tree tr;
	task_struct *top = tr.process("top", nullptr);
	task_struct *a = tr.process("a", top);
	tr.process("a1", a);
	task_struct *b = tr.process("b", top);
	task_struct *b1 = tr.process("b1", b);
	tr.process("b1x", b1);
	task_struct *bt = tr.thread("bt", b); // a second thread of b's group
	tr.process("bt1", bt);
	tr.process("b2", b);
	task_struct *tt = tr.thread("tt", top);
	tr.process("t1", tt);

	struct {
		std::map<std::string, int> answers;
		const char *order;
	} cases[] = {
		{{}, "a a1 b b1 b1x b2 bt1 t1 "},
		{{{"b", 0}}, "a a1 b t1 "},
		{{{"b1", -1}}, "a a1 b b1 "},
		{{{"a", 0}, {"b1", 0}}, "a b b1 b2 bt1 t1 "},
	};
	for (auto &c : cases) {
		walk w{"", c.answers, &tr};
		walk_process_tree(top, visit, &w);
		EXPECT_EQ(w.seen, c.order);
	}
	// Starting from a thread walks its whole group.
	walk w{"", {}, &tr};
	walk_process_tree(bt, visit, &w);
	EXPECT_EQ(w.seen, "b1 b1x b2 bt1 ");
}

} // namespace
