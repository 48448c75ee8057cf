// The recipient handler, with the worked examples and today's layouts.
#include <gtest/gtest.h>

#include "ledger_test_env.h"

namespace {

const char *HEAD = "Mar 14 00:06:33 helga postfix/local[4711]: ";

std::string update(const char *user, const char *domain, const char *ok, const char *qid)
{
	return std::string("UPDATE delivery SET delivery_user='") + user + "', delivery_domain='" +
	        domain + "', delivery_success='" + ok + "' WHERE delivery_id_text='" + qid + "';";
}

std::string echo3(const char *qid, const char *user, const char *domain, const char *ok)
{
	return std::string("This is to line for ") + qid + "\nDelivery id = " + qid +
	        ", Delivery User = " + user + ", Delivery Domain = " + domain +
	        "\nSend status = " + ok + "\n";
}

struct recipient_case {
	const char *fields; // token 5 on
	std::string echo;
	std::string stmt;
};

} // namespace

TEST(Recipient, Cases)
{
	const std::string del = "DELETE FROM delivery WHERE delivery_id_text='3F2A1B'";
	const recipient_case cases[] = {
	        // The forwarded local delivery, worked through.
	        {"3F2A1B: to=<R@D>, orig_to=<O@D>, relay=local, delay=0, status=sent (forwarded as 4C5D6E)",
	                "This message was originally to O@D\nThis message is requeued as 4C5D6E\n"
	                "I'm treating local as a local address\n" +
	                        echo3("3F2A1B", "O", "D", "yes"),
	                del},
	        // Without orig_to: relay in token 7, nothing printed for it, never requeued.
	        {"3F2A1B: to=<R@D>, relay=local, delay=0, status=sent (forwarded as 4C5D6E)",
	                echo3("3F2A1B", "R", "D", "yes"), update("R", "D", "yes", "3F2A1B")},
	        // A remote relay keeps the UPDATE although the record is requeued.
	        {"3F2A1B: to=<R@D>, orig_to=<O@D>, relay=mx:25, delay=0, status=sent (forwarded as 4C5D6E)",
	                "This message was originally to O@D\nThis message is requeued as 4C5D6E\n"
	                "I'm treating mx:25 as a remote address\n" +
	                        echo3("3F2A1B", "O", "D", "yes"),
	                update("O", "D", "yes", "3F2A1B")},
	        {"3F2A1B: to=<R@D>, orig_to=<O@D>, relay=localhost, delay=0, status=sent (queued as 9A8B7C)",
	                "This message was originally to O@D\nThis message is requeued as 9A8B7C\n"
	                "I'm treating localhost as a remote address\n" +
	                        echo3("3F2A1B", "O", "D", "yes"),
	                update("O", "D", "yes", "3F2A1B")},
	        {"3F2A1B: to=<R@D>, orig_to=<O@D>, relay=127.0.0.1[127.0.0.1]:10024, delay=0, status=sent (250 queued as 9A8B7C)",
	                "This message was originally to O@D\nThis message is requeued as 9A8B7C\n"
	                "I'm treating 127.0.0.1[127.0.0.1]:10024 as a local address\n" +
	                        echo3("3F2A1B", "O", "D", "yes"),
	                del},
	        {"3F2A1B: to=<R@D>, orig_to=<O@D>, relay=virtual, delay=0, status=sent (forwarded as X1)",
	                "This message was originally to O@D\nThis message is requeued as X1\n"
	                "I'm treating virtual as a local address\n and I'm a virtual user!\n" +
	                        echo3("3F2A1B", "O", "D", "yes"),
	                del},
	        {"3F2A1B: to=<R@D>, orig_to=<O@D>, relay=none, delay=0, status=deferred (connect failed)",
	                "This message was originally to O@D\nI'm treating none as a remote address\n"
	                " but I'm a not delivered yet... error?!\n" +
	                        echo3("3F2A1B", "O", "D", "no"),
	                update("O", "D", "no", "3F2A1B")},
	        // "queued" with no later "as": not requeued.
	        {"3F2A1B: to=<R@D>, orig_to=<O@D>, relay=local, delay=0, status=sent (queued)",
	                "This message was originally to O@D\nI'm treating local as a local address\n" +
	                        echo3("3F2A1B", "O", "D", "yes"),
	                update("O", "D", "yes", "3F2A1B")},
	        // A requeue ID that the cut empties prints nothing but still counts.
	        {"3F2A1B: to=<R@D>, orig_to=<O@D>, relay=local, delay=0, status=sent (forwarded as )",
	                "This message was originally to O@D\nI'm treating local as a local address\n" +
	                        echo3("3F2A1B", "O", "D", "yes"),
	                del},
	        // An orig_to address without "@": printed, but user and domain from token 6.
	        {"3F2A1B: to=<R@D>, orig_to=<O>, relay=mx, delay=0, status=bounced",
	                "This message was originally to O\nI'm treating mx as a remote address\n" +
	                        echo3("3F2A1B", "R", "D", "no"),
	                update("R", "D", "no", "3F2A1B")},
	        // No "@" in the recipient: the text stays whole, domain "null".
	        {"3F2A1B: to=<root>, relay=local, delay=0, status=sent",
	                echo3("3F2A1B", "root>,", "null", "yes"),
	                update("root>,", "null", "yes", "3F2A1B")},
	        {"3F2A1B: to=<R@D>>,, relay=x, delay=0, status=sent),",
	                echo3("3F2A1B", "R", "D", "yes"), update("R", "D", "yes", "3F2A1B")},
	        // Token 10 wins over token 9.
	        {"3F2A1B: to=<R@D>, orig_to=<O@D>, relay=mx, status=sent status=bounced",
	                "This message was originally to O@D\nI'm treating mx as a remote address\n" +
	                        echo3("3F2A1B", "O", "D", "no"),
	                update("O", "D", "no", "3F2A1B")},
	        // Fewer than 11 tokens, and no status at all.
	        {"3F2A1B: to=<R@D>,", echo3("3F2A1B", "R", "D", "no"),
	                update("R", "D", "no", "3F2A1B")},
	        // orig_to= without "<": no address, no requeue scan; token 8 is still the relay.
	        {"3F2A1B: to=<R@D>, orig_to=O, relay=local, delay=0, status=sent (forwarded as 4C5D6E)",
	                "I'm treating local as a local address\n" +
	                        echo3("3F2A1B", "R", "D", "yes"),
	                update("R", "D", "yes", "3F2A1B")},
	        // Today's layouts: delays= and dsn= move the status past token 10.
	        {"4PbC4x469Jz3tBr: to=<u@x.example>, relay=mx.x.example[192.0.2.1]:25, delay=1.2, "
	         "delays=0.1/0/0.5/0.6, dsn=2.0.0, status=sent (250 2.0.0 Ok: queued as 4PbC5)",
	                echo3("4PbC4x469Jz3tBr", "u", "x.example", "yes"),
	                update("u", "x.example", "yes", "4PbC4x469Jz3tBr")},
	        {"4PbC4x469Jz3tBr: to=<u@x.example>, orig_to=<a@x.example>, relay=127.0.0.1[127.0.0.1]:10024, "
	         "delay=1.2, delays=0.1/0/0.5/0.6, dsn=2.0.0, status=sent (250 2.0.0 from MTA(smtp:[127.0.0.1]:10025): "
	         "250 2.0.0 Ok: queued as 4PbC6Q)",
	                "This message was originally to a@x.example\nThis message is requeued as 4PbC6Q\n"
	                "I'm treating 127.0.0.1[127.0.0.1]:10024 as a local address\n" +
	                        echo3("4PbC4x469Jz3tBr", "a", "x.example", "yes"),
	                "DELETE FROM delivery WHERE delivery_id_text='4PbC4x469Jz3tBr'"},
	        {"4PbC4x469Jz3tBr: to=<u@x.example>, relay=none, delay=3, delays=3/0/0/0, dsn=4.4.1, "
	         "status=deferred (connect to x.example[192.0.2.1]:25: Connection refused)",
	                // Without orig_to the relay stands in token 7, where it is not looked for.
	                "This is to line for 4PbC4x469Jz3tBr\nDelivery id = 4PbC4x469Jz3tBr, Delivery User = u, "
	                "Delivery Domain = x.example\nSend status = no\n",
	                update("u", "x.example", "no", "4PbC4x469Jz3tBr")},
	};
	for (const recipient_case &c : cases) {
		test_ledger t;
		handler_result r;
		EXPECT_EQ(t.run(handle_recipient, std::string(HEAD) + c.fields, &r), c.echo)
		        << c.fields;
		// A hand-over to a new queue ID is no delivery attempt.
		EXPECT_EQ(r, c.stmt.rfind("DELETE", 0) == 0 ? HANDLED : TOOK_ATTEMPT) << c.fields;
		EXPECT_EQ(t.stmt, c.stmt) << c.fields;
	}
}
