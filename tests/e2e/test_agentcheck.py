"""End-to-end tests of agentcheck, the test console: the whole script against the
product agent simulator, the operator's prompts, and the answers of a scripted fake
agent that a real agent will not give.

Each run of the console lasts some ten seconds (its fixed sleeps), so independent runs
go in parallel threads, each with its own agent, ports and registry file. The lines of
the console's two threads may interleave in any order between themselves; each thread's
own lines are checked in order, and the points where the script fixes the order of the
two (the trap after the set, the watcher's end before the second prompt) are checked
between them.

The console binds its trap port itself where it can (PELLAMY_TRAP_PORT=0): the port is
then the one it bound besides that of its requests. Against the simulator, whose trap
goes to a port named at its start, a port is picked free, and the run is made again on
another should the console find it taken.

Environment: AGENTCHECK, the built program. AGENTCHECK_E2E_ONLY, when set, is a
unittest -k pattern that selects the tests to run (so CTest can run groups apart); a
pattern that selects nothing fails the run.
"""

import concurrent.futures
import errno
import os
import pty
import re
import resource
import select
import signal
import subprocess
import time
import unittest

import fake_agent as fa
import support

PROMPT = ">>>>>>>>>|enter g to continue     "
QUIT = "TrapWatch|Quit event received - stopping trap thread"
LISTENING = "TrapWatch|listening for traps..."
SET_OK = "Set SNMP |set values and requested RED ALERT trap......"
WALK_BEGIN = "Walk     |beginning walk through database"
WALK_END = "Walk     |End of MIB subtree reached."
NOT_ADVANCING = "Walk     |ERROR - agent answer did not advance past the name asked for"

# A whole run: start-up, two walks, the sleeps (about 9 s) and, against a silent
# agent, the time-outs of three requests. Generous, not a speed requirement.
RUN_TIMEOUT = 120.0

COMMUNITY = "fake-community-7"

NO_CONFIGURATION = ["Config   |TIRL not configured to send traps"]
SETUP = [
    "Setup    |Community name is ********",
    "Setup    |Agent  name is localhost",
    "Init     |Connected to the agent OK",
    "main     |requesting MIB at current state",
]


# The labels that start agentcheck's lines, each padded to nine characters before "|".
LABELS = ("Config", "Setup", "Init", "main", "Walk", "Set SNMP", "TrapWatch", ">" * 9)
LABELLED = re.compile("(" + "|".join(re.escape(f"{label:<9}|") for label in LABELS) + ")")


def transcript(output):
    """The output as lines. Without a terminal on standard input each prompt's line ends
    once its read is done, so a prompt is a line of its own."""
    return output.splitlines()


def main_script(walk1, set_lines, walk2, configuration=NO_CONFIGURATION):
    """The main thread's lines: the configuration report, the walks' lines between their
    opening line and the empty line that ends them, the lines of the set after the first
    prompt."""
    return (configuration + SETUP + [WALK_BEGIN] + walk1 + ["", PROMPT] + set_lines
            + ["main     |reexamining MIB after SET", WALK_BEGIN] + walk2 + ["", PROMPT])


class Run:
    """The outcome of one console run: its output, exit status and the agent's log."""

    def __init__(self, output, status, agent=None, stderr=""):
        self.output = output
        self.status = status
        self.agent = agent
        self.stderr = stderr
        self.lines = transcript(output)
        self.watcher = [line for line in self.lines if line.startswith("TrapWatch|")]
        self.main = [line for line in self.lines if not line.startswith("TrapWatch|")]


LISTEN_TAKEN = "TrapWatch|error on SnmpMgrTrapListen 42"


def run_console(tmp, agent_port, trap_port=0, *, community=COMMUNITY, stdin_text=None,
                extra_keys=None, started=None, community_values=None):
    """Runs the console to its end against the agent at `agent_port`, receiving traps on
    `trap_port` (0: one the system picks). With `stdin_text` standard input is a pipe
    that gets the text and stays open; otherwise it is at end of file from the start.
    `started`, when given, is called with the process once it runs. `community` and
    `community_values` are the registry's, as support.write_registry takes them."""
    registry = support.write_registry(tmp.path("registry.reg"), community=community,
                                      extra_keys=extra_keys, community_values=community_values)
    env = support.program_env(registry, trap_port=trap_port, snmp_port=agent_port)
    with support.Process([support.program_path("AGENTCHECK")], env=env,
                         stdin=stdin_text is not None) as proc:
        if started is not None:
            started(proc)
        if stdin_text is not None:
            proc.write(stdin_text)
        output = proc.rest(RUN_TIMEOUT)
        status = proc.wait(support.EXIT_TIMEOUT)
        return output, status, proc.stderr()


def run_in_parallel(jobs):
    """Runs the callables of `jobs` ({name: callable}) at once; {name: result}. An
    exception of a job is raised here, in the test's thread."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(jobs)) as pool:
        futures = {name: pool.submit(job) for name, job in jobs.items()}
        return {name: future.result() for name, future in futures.items()}


class ConsoleChecks:
    """Checks shared by the test classes (a mixin of unittest.TestCase)."""

    def check_run(self, run, main, traps=()):
        """The exit status, the main thread's lines exactly, the watcher's lines, and
        the order points between the two threads."""
        self.assertEqual(1, run.status, run.stderr)
        self.assertNotIn(COMMUNITY, run.output)
        # Standard input is no terminal: every line starts with a label, or is empty, and
        # the last one ends too.
        for line in run.lines:
            self.assertTrue(line == "" or LABELLED.match(line), f"{line!r}\n{run.output}")
        self.assertTrue(run.output.endswith(PROMPT + "\n"), run.output)
        self.assertEqual(main, run.main, "\n" + run.output)
        self.assertEqual([LISTENING, *traps, QUIT], run.watcher, "\n" + run.output)

        lines = run.lines
        first_prompt = lines.index(PROMPT)
        second_prompt = len(lines) - 1 - lines[::-1].index(PROMPT)
        self.assertLess(first_prompt, second_prompt)
        self.assertLess(lines.index("Init     |Connected to the agent OK"),
                        lines.index(LISTENING))
        # The set comes after the first prompt, so do its traps.
        for trap in traps:
            self.assertLess(first_prompt, lines.index(trap), "\n" + run.output)
        # The stop event is set after the second walk's last line and the watcher's
        # last word comes before the second prompt.
        quit_at = lines.index(QUIT)
        last_walk_line = max(i for i, line in enumerate(lines[:second_prompt])
                             if line.startswith("Walk     |"))
        self.assertLess(last_walk_line, quit_at, "\n" + run.output)
        self.assertLess(quit_at, second_prompt, "\n" + run.output)


# -- the product agent simulator -------------------------------------------------------

# The simulator's variables as the walk shows them, before the set.
SIMULATOR_LINES = [
    "Walk     |.1.0=INTEGER - 42",
    "Walk     |.2.0=INTEGER - -17",
    "Walk     |.3.0=OCTET STRING - Pellamy agent simulator",
    "Walk     |.4.0=OCTET STRING - A<0x9>B<0xe9>",
    "Walk     |.5.0=OBJECT IDENTIFIER - .1.3.6.1.4.1.121.2",
    "Walk     |.6.0=IpAddress - 10.1.2.3 ",
    "Walk     |.7.0=Counter - 4000000000",
    "Walk     |.8.0=Guage - 1234567",
    "Walk     |.9.0=TimeTicks - 8640000",
    "Walk     |.10.0=Opaque - 0x0 0xff ",
    "Walk     |.11.0=OCTET STRING - ",
]
SIMULATOR_ALERT_BEFORE = [
    "Walk     |.7.0=INTEGER - 0",
    "Walk     |.8.0=OCTET STRING - none",
    "Walk     |.9.0=OCTET STRING - no alert raised",
    "Walk     |.10.0=INTEGER - 0",
]
SIMULATOR_ALERT_AFTER = [
    "Walk     |.7.0=INTEGER - 1111",
    "Walk     |.8.0=OCTET STRING - TEST SOURCE",
    "Walk     |.9.0=OCTET STRING - This is a simulation of a red alert trap",
    "Walk     |.10.0=INTEGER - 2",
]
SIMULATOR_TRAP_LINE = "TrapWatch|trap generic=6 specific=2 from (127.0.0.1)  <<< PELLAMY TRAP"

PRODUCT_KEYS = {
    r"Software\Kestrova\Pellamy\TIRL\Configuration": {"ServiceTrap": "N"},
    r"Software\Kestrova\Pellamy\VOKE\Configuration": {"ServiceTrap": "Y", "RedTrap": "Yes"},
}
PRODUCT_CONFIGURATION = [
    "Config   |TIRL not configured to send traps",
    "Config   |VOKE will send service traps",
    "Config   |VOKE will send Event Alert traps",
]


class SimulatorTest(ConsoleChecks, unittest.TestCase):
    def test_whole_script(self):
        import simulator  # needs PELLAMY_AGENT_HANDLER or a build of the handler

        def run_on(trap_port):
            with support.TempDir() as tmp, simulator.start_simulator(
                    tmp.path("simulator"), trap_port, community=COMMUNITY) as sim:
                # Two words on the first line: the second prompt takes the second at
                # once, with standard input still open.
                output, status, stderr = run_console(tmp, sim.agent_port, trap_port,
                                                     stdin_text="g g\n",
                                                     extra_keys=PRODUCT_KEYS)
            if LISTEN_TAKEN in output:
                raise support.PortTaken(output)
            return Run(output, status, stderr=stderr)

        run = support.on_free_port(run_on)
        self.check_run(
            run,
            main_script(SIMULATOR_LINES + SIMULATOR_ALERT_BEFORE + [WALK_END], ["", SET_OK],
                        SIMULATOR_LINES + SIMULATOR_ALERT_AFTER + [WALK_END],
                        configuration=PRODUCT_CONFIGURATION),
            [SIMULATOR_TRAP_LINE])


# -- the scripted fake agent -----------------------------------------------------------

P = "1.3.6.1.4.1.121"

# One of every SNMPv1 type, and names whose short forms differ in length.
TYPED_VARIABLES = {
    P + ".1.1.0": fa.integer(-7),
    P + ".1.2.0": fa.octets(b"ok\tA\xff"),
    P + ".1.3.0": fa.null(),
    P + ".1.4.0": fa.object_identifier(P + ".9"),
    P + ".1.5.0": fa.ip_address("10.0.0.1"),
    P + ".1.6.0": fa.unsigned(fa.COUNTER, 4294967295),
    P + ".1.7.0": fa.unsigned(fa.GAUGE, 7),
    P + ".1.8.0": fa.unsigned(fa.TIME_TICKS, 12345),
    P + ".1.9.0": fa.opaque(b"\x00\xff"),
    P + ".1.2345": fa.integer(1),
}
TYPED_LINES = [
    "Walk     |.1.0=INTEGER - -7",
    "Walk     |.2.0=OCTET STRING - ok<0x9>A<0xff>",
    "Walk     |.3.0=NULL - NULL",
    "Walk     |.4.0=OBJECT IDENTIFIER - .1.3.6.1.4.1.121.9",
    "Walk     |.5.0=IpAddress - 10.0.0.1 ",
    "Walk     |.6.0=Counter - 4294967295",
    "Walk     |.7.0=Guage - 7",
    "Walk     |.8.0=TimeTicks - 12345",
    "Walk     |.9.0=Opaque - 0x0 0xff ",
    "Walk     |.2345=INTEGER - 1",
]
SET_LINES = [
    "Walk     |.7.0=INTEGER - 1111",
    "Walk     |.8.0=OCTET STRING - TEST SOURCE",
    "Walk     |.9.0=OCTET STRING - This is a simulation of a red alert trap",
    "Walk     |.10.0=INTEGER - 2",
]

# Values that agents in the field send and the SNMPv1 types do not cover, with what the
# walk shows for each: the walk goes on past every one of them.
ODD_VARIABLES = {
    P + ".1.1.0": fa.encode(0x45, b"\x47\x00\x05"),  # NsapAddress
    P + ".1.2.0": fa.encode_integer(123456789012, 0x46),  # Counter64
    P + ".1.3.0": fa.encode_integer(7, 0x47),  # UInteger32
    # a context tag that is no SNMPv2 exception (those end the walk as noSuchName)
    P + ".1.4.0": fa.encode(0x83, b""),
    P + ".1.5.0": fa.encode(fa.IP_ADDRESS, b""),
    P + ".1.6.0": fa.encode(fa.IP_ADDRESS, bytes([10, 0, 5])),
    P + ".1.7.0": fa.encode(fa.IP_ADDRESS, bytes([10, 0, 0, 5, 9])),
    P + ".1.8.0": fa.encode(fa.IP_ADDRESS, bytes.fromhex("20010db8" + "00" * 11 + "01")),
    P + ".1.9.0": fa.octets(b""),
    P + ".1.10.0": fa.opaque(b""),
    P + ".1.11.0": fa.encode(fa.INTEGER, bytes.fromhex("00ffffffff")),
    P + ".1.12.0": fa.encode(fa.OBJECT_IDENTIFIER, b""),
    P + ".1.13.0": fa.encode(fa.COUNTER, bytes.fromhex("0100000000")),
    P + ".1.14.0": fa.encode(fa.GAUGE, bytes.fromhex("ffffffffff")),
    P + ".1.15.0": fa.encode(fa.TIME_TICKS, bytes.fromhex("000000000000000064")),
}
ODD_LINES = [
    "Walk     |.1.0=Invalid Type",
    "Walk     |.2.0=Invalid Type",
    "Walk     |.3.0=Invalid Type",
    "Walk     |.4.0=Invalid Type",
    "Walk     |.5.0=IpAddress - ?.?.?.? ",
    "Walk     |.6.0=IpAddress - 10.0.5.? ",
    "Walk     |.7.0=IpAddress - 10.0.0.5 ",
    "Walk     |.8.0=IpAddress - 32.1.13.184 ",
    "Walk     |.9.0=OCTET STRING - ",
    "Walk     |.10.0=Opaque - ",
    "Walk     |.11.0=INTEGER - 4294967295",
    "Walk     |.12.0=OBJECT IDENTIFIER - ",
    "Walk     |.13.0=Counter - 4294967296",
    "Walk     |.14.0=Guage - 1099511627775",
    "Walk     |.15.0=TimeTicks - 100",
]

SIMPLE_VARIABLES = {P + ".1.1.0": fa.integer(5), P + ".1.2.0": fa.octets("ok"),
                    "1.3.6.1.4.2.1": fa.integer(9)}
SIMPLE_LINES = ["Walk     |.1.0=INTEGER - 5", "Walk     |.2.0=OCTET STRING - ok"]

# ValidCommunities without value "1": a read-only community, then the agent's with
# read-write rights (in the order of their names too, as Wine lists a key's values).
COMMUNITIES_BY_RIGHTS = {"a-reader": 4, COMMUNITY: 8}

PREFIX = fa.oid(P)


def gen_err_inside(agent, request):
    """The first variable, then genErr for the name asked for, inside the subtree."""
    if request.pdu_type == fa.GET_NEXT and request.names() != [PREFIX]:
        return fa.Response(request.bindings, fa.GEN_ERR, 1)
    return fa.answer_normally(agent, request)


def gen_err_outside(agent, request):
    """The first variable, then genErr with a name past the subtree."""
    if request.pdu_type == fa.GET_NEXT and request.names() != [PREFIX]:
        return fa.Response([(fa.oid("1.3.6.1.4.1.122.1"), fa.null())], fa.GEN_ERR, 1)
    return fa.answer_normally(agent, request)


def error_answers(status, count):
    """The first variable, then `status` for every later GetNextRequest and for the set,
    each answer holding `count` bindings (0, 1: the one asked for, or more) whatever
    was asked."""
    def script(agent, request):
        if request.pdu_type == fa.GET_NEXT and request.names() == [PREFIX]:
            return fa.answer_normally(agent, request)
        return fa.Response((request.bindings * count)[:count], status, 1)
    return script


def same_name(agent, request):
    """GetNext answered with the very name asked for."""
    if request.pdu_type == fa.GET_NEXT:
        return fa.Response([(request.names()[0], fa.integer(1))])
    return fa.answer_normally(agent, request)


def earlier_name(agent, request):
    """The second variable first, then the first one: a step backwards."""
    if request.pdu_type == fa.GET_NEXT:
        if request.names() == [PREFIX]:
            return fa.Response([agent.next_variable(fa.oid(P + ".1.1.0"))])
        return fa.Response([agent.next_variable(PREFIX)])
    return fa.answer_normally(agent, request)


def reject_set(agent, request):
    """Walks normally; refuses every set with badValue on the fourth binding."""
    if request.pdu_type == fa.SET:
        return fa.Response(request.bindings, fa.BAD_VALUE, 4)
    return fa.answer_normally(agent, request)


def silent(agent, request):
    return None


# The two variables under the product prefix, and nothing after them.
PRODUCT_VARIABLES = {P + ".1.1.0": fa.integer(5), P + ".1.2.0": fa.octets("ok")}


def v2_exceptions(agent, request):
    """SNMPv2 exceptions in answers to SNMPv1 requests, with error-status 0, as node's
    net-snmp agent gives them: endOfMibView under the name asked for past the last
    variable, noSuchObject for each variable of a set of names it lacks."""
    if request.pdu_type == fa.GET_NEXT:
        following = agent.next_variable(request.names()[0])
        if following is None:
            return fa.Response([(request.names()[0], fa.encode(0x82, b""))])
        return fa.Response([following])
    return fa.Response([(name, fa.encode(0x80, b"")) for name in request.names()])


def unusable_answers(answer):
    """Every answer made unusable by `answer` (Response -> datagram bytes), after the
    first variable."""
    def script(agent, request):
        if request.pdu_type == fa.GET_NEXT and request.names() == [PREFIX]:
            return fa.answer_normally(agent, request)
        return answer(request)
    return script


def negative_error_status(request):
    """One advancing binding, and error-status -1."""
    return fa.Response([(fa.oid(P + ".1.2.0"), fa.integer(1))], error_status=-1)


def null_with_contents(request):
    """A NULL value with a content octet: not a well-formed message."""
    return fa.Response([(fa.oid(P + ".1.2.0"), fa.encode(fa.NULL, b"\x00"))])


PRODUCT_TRAP = fa.encode_trap(COMMUNITY.encode(), P, "127.0.0.1", 6, 1,
                              [(fa.oid(P + ".2.9.0"), fa.octets("red alert"))])
FOREIGN_TRAP = fa.encode_trap(COMMUNITY.encode(), "1.3.6.1.4.1.311.1", "127.0.0.1", 0, 0)
PRODUCT_TRAP_LINE = "TrapWatch|trap generic=6 specific=1 from (127.0.0.1)  <<< PELLAMY TRAP"
FOREIGN_TRAP_LINE = "TrapWatch|trap generic=0 specific=0 from (127.0.0.1)  (foreign trap)"


class Scenario:
    def __init__(self, name, variables, script, walk1, set_lines, walk2, traps=(),
                 stdin_text=None, registry=None, set_tries=1):
        self.name = name
        self.variables = variables
        self.script = script
        self.walk1 = walk1
        self.set_lines = set_lines
        self.walk2 = walk2
        self.traps = list(traps)
        self.stdin_text = stdin_text
        self.registry = registry or {}
        self.set_tries = set_tries  # the SetRequests sent: more when no answer is usable


SCENARIOS = [
    # Every type rendered; the set's values seen by the second walk; both traps shown,
    # the product's marked. The walk ends at noSuchName. Two words on one line end both
    # prompts (standard input stays open).
    Scenario("every type, set and traps", TYPED_VARIABLES, fa.answer_normally,
             TYPED_LINES + [WALK_END], ["", SET_OK],
             TYPED_LINES + SET_LINES + [WALK_END],
             traps=[PRODUCT_TRAP_LINE, FOREIGN_TRAP_LINE], stdin_text="g g\n"),
    Scenario("genErr inside the subtree", SIMPLE_VARIABLES, gen_err_inside,
             SIMPLE_LINES[:1] + ["Walk     |Error indic: errorStatus=5, errorIndex=1 "],
             ["", SET_OK],
             SIMPLE_LINES[:1] + ["Walk     |Error indic: errorStatus=5, errorIndex=1 "]),
    # Outside the subtree the end is reported, whatever the error status says.
    Scenario("genErr past the subtree", SIMPLE_VARIABLES, gen_err_outside,
             SIMPLE_LINES[:1] + [WALK_END], ["", SET_OK], SIMPLE_LINES[:1] + [WALK_END]),
    Scenario("answer with the name asked for", SIMPLE_VARIABLES, same_name,
             [NOT_ADVANCING], ["", SET_OK], [NOT_ADVANCING]),
    Scenario("answer before the name asked for", SIMPLE_VARIABLES, earlier_name,
             SIMPLE_LINES[1:] + [NOT_ADVANCING], ["", SET_OK],
             SIMPLE_LINES[1:] + [NOT_ADVANCING]),
    # A refused set is no success; the walk after it shows nothing written.
    Scenario("rejected set", SIMPLE_VARIABLES, reject_set, SIMPLE_LINES + [WALK_END],
             ["Set SNMP |Error indic: errorStatus=3, errorIndex=4 "],
             SIMPLE_LINES + [WALK_END]),
    # Values outside the SNMPv1 types are shown, and the walk goes past them.
    Scenario("odd values", ODD_VARIABLES, fa.answer_normally, ODD_LINES + [WALK_END],
             ["", SET_OK], ODD_LINES + SET_LINES + [WALK_END]),
    # Error answers with fewer bindings than asked, none, or more: noSuchName ends the
    # walk, any other status (tooBig, the lowest, among them) shows its Error indic
    # line, in the walk and in the set.
    *[Scenario(f"noSuchName with {count} bindings", SIMPLE_VARIABLES,
               error_answers(fa.NO_SUCH_NAME, count), SIMPLE_LINES[:1] + [WALK_END],
               ["Set SNMP |Error indic: errorStatus=2, errorIndex=1 "],
               SIMPLE_LINES[:1] + [WALK_END]) for count in (0, 1, 4)],
    *[Scenario(f"genErr with {count} bindings", SIMPLE_VARIABLES,
               error_answers(fa.GEN_ERR, count),
               SIMPLE_LINES[:1] + ["Walk     |Error indic: errorStatus=5, errorIndex=1 "],
               ["Set SNMP |Error indic: errorStatus=5, errorIndex=1 "],
               SIMPLE_LINES[:1] + ["Walk     |Error indic: errorStatus=5, errorIndex=1 "])
      for count in (0, 1, 4)],
    *[Scenario(f"tooBig with {count} bindings", SIMPLE_VARIABLES,
               error_answers(fa.TOO_BIG, count),
               SIMPLE_LINES[:1] + ["Walk     |Error indic: errorStatus=1, errorIndex=1 "],
               ["Set SNMP |Error indic: errorStatus=1, errorIndex=1 "],
               SIMPLE_LINES[:1] + ["Walk     |Error indic: errorStatus=1, errorIndex=1 "])
      for count in (0, 1)],
    # The community as Windows 2000 and later keeps it, with no value "1": the agent
    # answers only its community, the read-write one, which comes after a read-only one.
    Scenario("community by its rights", SIMPLE_VARIABLES, fa.answer_normally,
             SIMPLE_LINES + [WALK_END], ["", SET_OK], SIMPLE_LINES + SET_LINES + [WALK_END],
             registry={"community": None, "community_values": COMMUNITIES_BY_RIGHTS}),
    # Every request times out (code 40); the script goes on to its end.
    Scenario("agent never answers", SIMPLE_VARIABLES, silent,
             ["Walk     |error on SnmpMgrRequest 40"],
             ["Set SNMP |set request rejected status 40"],
             ["Walk     |error on SnmpMgrRequest 40"], set_tries=4),
    # SNMPv2 exceptions count as noSuchName at their binding (RFC 3584, 4.4): the walk
    # ends at endOfMibView, and the set of names the agent lacks is refused.
    Scenario("SNMPv2 exceptions", PRODUCT_VARIABLES, v2_exceptions, SIMPLE_LINES + [WALK_END],
             ["Set SNMP |Error indic: errorStatus=2, errorIndex=1 "],
             SIMPLE_LINES + [WALK_END]),
    # Answers come but none can be used: code 74, not the 40 of no answer.
    *[Scenario(name, SIMPLE_VARIABLES, unusable_answers(answer),
               SIMPLE_LINES[:1] + ["Walk     |error on SnmpMgrRequest 74"],
               ["Set SNMP |set request rejected status 74"],
               SIMPLE_LINES[:1] + ["Walk     |error on SnmpMgrRequest 74"], set_tries=4)
      for name, answer in (("negative error-status", negative_error_status),
                           ("malformed answers", null_with_contents))],
]


def console_trap_port(proc, agent):
    """The trap port the console bound: its one bound UDP port besides the one its
    requests to `agent` came from."""
    return support.listening_port(proc.pid, exclude=agent.client_ports)


def run_scenario(scenario):
    console = {}
    with support.TempDir() as tmp, fa.FakeAgent(
            scenario.variables, script=scenario.script,
            trap_port=lambda: console_trap_port(console["proc"], agent),
            traps=[PRODUCT_TRAP, FOREIGN_TRAP] if scenario.traps else (),
            community=COMMUNITY.encode()) as agent:
        output, status, stderr = run_console(tmp, agent.port, stdin_text=scenario.stdin_text,
                                             started=lambda proc: console.update(proc=proc),
                                             **scenario.registry)
        return Run(output, status, agent, stderr)


class FakeAgentTest(ConsoleChecks, unittest.TestCase):
    def test_scenarios(self):
        runs = run_in_parallel({s.name: (lambda s=s: run_scenario(s)) for s in SCENARIOS})
        for scenario in SCENARIOS:
            with self.subTest(scenario.name):
                run = runs[scenario.name]
                self.check_run(run, main_script(scenario.walk1, scenario.set_lines,
                                                scenario.walk2), scenario.traps)
                # One SetRequest (sent again only when unanswered), with the four
                # variables in their order.
                sets = run.agent.requests_of(fa.SET)
                self.assertEqual(scenario.set_tries, len(sets))
                for request in sets:
                    self.assertEqual([fa.oid(P + f".2.{n}.0") for n in (7, 8, 9, 10)],
                                     request.names())
                    self.assertEqual([fa.integer(1111), fa.octets("TEST SOURCE"),
                                      fa.octets("This is a simulation of a red alert trap"),
                                      fa.integer(2)],
                                     [value for _, value in request.bindings])


# -- the prompts -------------------------------------------------------------------------

class PromptTest(unittest.TestCase):
    def test_empty_line_does_not_end_a_prompt(self):
        with support.TempDir() as tmp, fa.FakeAgent(
                SIMPLE_VARIABLES, community=COMMUNITY.encode()) as agent:
            registry = support.write_registry(tmp.path("registry.reg"), community=COMMUNITY)
            env = support.program_env(registry, trap_port=0, snmp_port=agent.port)
            with support.Process([support.program_path("AGENTCHECK")], env=env,
                                 stdin=True) as proc:
                proc.expect_text(PROMPT, timeout=60)
                proc.write("\n  \n\t\n")
                # Blank lines are no word: no set comes while the console waits. (A
                # bounded wait for something that must not happen.)
                self.assertIsNone(agent.wait_for_request(fa.SET, timeout=3.0))
                self.assertTrue(proc.running())
                self.assertNotIn("Set SNMP", proc.pending())
                # The watcher goes on meanwhile, and its line shows at once.
                support.send_trap(console_trap_port(proc, agent), enterprise=".1.3.6.1.4.1.311.1",
                                  agent="10.1.2.3", generic=0, specific=0, community=COMMUNITY)
                # It starts on a line of its own: the prompt's line is ended first.
                self.assertEqual(
                    ["", "TrapWatch|trap generic=0 specific=0 from (10.1.2.3)  (foreign trap)"],
                    proc.expect_lines(2, timeout=30))
                proc.write("g\n")
                self.assertIsNotNone(agent.wait_for_request(fa.SET, timeout=30.0))
                proc.expect_text(PROMPT, timeout=60)
                # The second prompt waits too, until the input ends.
                self.assertTrue(proc.running())
                proc.close_stdin()
                self.assertEqual(1, proc.wait(60))

    def test_end_of_input_passes_both_prompts(self):
        with support.TempDir() as tmp, fa.FakeAgent(
                SIMPLE_VARIABLES, community=COMMUNITY.encode()) as agent:
            output, status, stderr = run_console(tmp, agent.port)
            self.assertEqual(1, status, stderr)
            self.assertEqual(2, output.count(PROMPT))
            self.assertTrue(output.endswith(PROMPT + "\n"))
            self.assertEqual(1, len(agent.requests_of(fa.SET)))

    def test_endless_input_without_a_word_passes_both_prompts(self):
        # /dev/zero: NUL bytes without end, none of them a word. Each prompt gives up on
        # them at its bound, as at the end of input.
        with support.TempDir() as tmp, fa.FakeAgent(
                SIMPLE_VARIABLES, community=COMMUNITY.encode()) as agent, \
                open("/dev/zero", "rb") as zero:
            registry = support.write_registry(tmp.path("registry.reg"), community=COMMUNITY)
            env = support.program_env(registry, trap_port=0, snmp_port=agent.port)
            with support.Process([support.program_path("AGENTCHECK")], env=env,
                                 stdin=zero.fileno()) as proc:
                output = proc.rest(RUN_TIMEOUT)
                status = proc.wait(support.EXIT_TIMEOUT)
            self.assertEqual(1, status, proc.stderr())
            self.assertEqual(2, output.count(PROMPT + "\n"), output)
            self.assertTrue(output.endswith(PROMPT + "\n"), output)
            self.assertEqual(1, len(agent.requests_of(fa.SET)))


def read_terminal(master, until, timeout):
    """What the program writes to the pseudo-terminal whose master is `master`, read
    until it holds `until` (bytes; None: until the terminal closes) or `timeout` passes:
    with CR LF line ends made LF, as text."""
    seen = b""
    deadline = time.monotonic() + timeout
    while ((until is None or until not in seen.replace(b"\r\n", b"\n"))
           and time.monotonic() < deadline):
        ready, _, _ = select.select([master], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            continue
        try:
            chunk = os.read(master, 4096)
        except OSError:  # EIO: every writer of the terminal has gone
            break
        if not chunk:
            break
        seen += chunk
    return seen.replace(b"\r\n", b"\n").decode("utf-8", "replace")


class TerminalTest(unittest.TestCase):
    def test_at_a_terminal_the_echo_ends_the_prompts_line(self):
        """Standard input and output one terminal: the terminal's echo of the word and
        Enter ends each prompt's line, and agentcheck adds no line end of its own."""
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        with support.TempDir() as tmp, fa.FakeAgent(
                SIMPLE_VARIABLES, community=COMMUNITY.encode()) as agent:
            registry = support.write_registry(tmp.path("registry.reg"), community=COMMUNITY)
            env = support.program_env(registry, trap_port=0, snmp_port=agent.port)
            proc = subprocess.Popen([support.program_path("AGENTCHECK")], env=env, stdin=slave,
                                    stdout=slave, stderr=subprocess.PIPE)
            os.close(slave)
            try:
                text = read_terminal(master, PROMPT.encode(), RUN_TIMEOUT)
                os.write(master, b"g\n")
                text += read_terminal(master, (QUIT + "\n" + PROMPT).encode(), RUN_TIMEOUT)
                os.write(master, b"g\n")
                text += read_terminal(master, None, RUN_TIMEOUT)
                status = proc.wait(support.EXIT_TIMEOUT)
            finally:
                if proc.poll() is None:
                    proc.kill()
                proc.communicate(timeout=support.KILL_TIMEOUT)
        self.assertEqual(1, status)
        self.assertIn(f"{WALK_END}\n\n{PROMPT}g\n\n{SET_OK}\n", text)
        self.assertTrue(text.endswith(f"{QUIT}\n{PROMPT}g\n"), repr(text))


# -- start-up failures -------------------------------------------------------------------

class StartupTest(unittest.TestCase):
    def test_without_any_keys_it_tries_with_empty_names(self):
        with support.TempDir() as tmp:
            registry = support.write_registry(tmp.path("registry.reg"), communities_key=False)
            # Neither port is bound by anyone: the console gives up before either.
            env = support.program_env(registry, trap_port=0, snmp_port=support.free_udp_port())
            with support.Process([support.program_path("AGENTCHECK")], env=env) as proc:
                output = proc.rest(RUN_TIMEOUT)
                status = proc.wait(support.EXIT_TIMEOUT)
        self.assertEqual(1, status)
        self.assertEqual(
            "Config   |TIRL not configured to send traps\n"
            "Setup    |cannot find Valid Communities\n"
            "Init     |ERROR - cannot connect to SNMP Manager !!\n\n", output)

    def test_trap_port_taken_says_why(self):
        # The watcher cannot have its port: its 42 line, and on standard error why. The
        # script goes on without trap lines.
        held, port = support.hold_udp_port()
        self.addCleanup(held.close)
        with support.TempDir() as tmp, fa.FakeAgent(
                SIMPLE_VARIABLES, community=COMMUNITY.encode()) as agent:
            output, status, stderr = run_console(tmp, agent.port, trap_port=port)
        run = Run(output, status, agent, stderr)
        self.assertEqual(1, run.status)
        self.assertEqual([LISTEN_TAKEN], run.watcher)
        self.assertEqual(f"agentcheck: cannot open the trap port {port}: "
                         f"{os.strerror(errno.EADDRINUSE)} ({errno.EADDRINUSE})\n", run.stderr)


# -- output that cannot be written ----------------------------------------------------------

def run_reader_gone(argv, env, **popen):
    """Runs the console `argv` with standard output a pipe whose reader goes away at the
    first prompt, then answers that prompt: (the bytes read until then, exit status,
    standard error's bytes). `popen` goes to subprocess.Popen."""
    reader, writer = os.pipe()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=writer,
                            stderr=subprocess.PIPE, **popen)
    os.close(writer)
    try:
        seen = b""
        with os.fdopen(reader, "rb", buffering=0) as out:
            # Bounded: the console's output ends with the process at the latest.
            while not seen.endswith(PROMPT.encode()):
                chunk = out.read(4096)
                if not chunk:
                    break
                seen += chunk
        # The reader is gone; the word lets the script go on to its next write.
        _, err = proc.communicate(b"g\n", timeout=RUN_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate(timeout=support.KILL_TIMEOUT)
    return seen, proc.returncode, err


class OutputFailureTest(unittest.TestCase):
    def test_a_failed_write_ends_the_script(self):
        """Standard output a pipe whose reader goes away at the first prompt (SIGPIPE
        ignored): the next write fails, and the console ends there, with status 1 and
        the error on standard error, instead of walking on."""
        with support.TempDir() as tmp, fa.FakeAgent(
                SIMPLE_VARIABLES, community=COMMUNITY.encode()) as agent:
            registry = support.write_registry(tmp.path("registry.reg"), community=COMMUNITY)
            env = support.program_env(registry, trap_port=0, snmp_port=agent.port)
            seen, status, err = run_reader_gone(
                [support.program_path("AGENTCHECK")], env,
                preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
            self.assertTrue(seen.endswith(PROMPT.encode()), seen)
            self.assertEqual(1, status)
            self.assertEqual("agentcheck: cannot write to standard output: "
                             f"{os.strerror(errno.EPIPE)} ({errno.EPIPE})\n", err.decode())
            # The set went out before the failed write (the second walk's first line);
            # nothing of the second walk did.
            kinds = [request.pdu_type for request in agent.requests]
            self.assertEqual(1, kinds.count(fa.SET), kinds)
            self.assertNotIn(fa.GET_NEXT, kinds[kinds.index(fa.SET):], kinds)

    def test_a_write_past_the_file_size_limit_ends_the_script(self):
        """Standard output a file that may not grow past 32 bytes (ulimit -f): the write
        fails with EFBIG, instead of SIGXFSZ ending the console with nothing said."""
        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (32, 32))

        with support.TempDir() as tmp:
            registry = support.write_registry(tmp.path("registry.reg"), communities_key=False)
            env = support.program_env(registry, trap_port=0, snmp_port=support.free_udp_port())
            with open(tmp.path("out.txt"), "wb") as out:
                result = subprocess.run([support.program_path("AGENTCHECK")], env=env,
                                        stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.PIPE, preexec_fn=limited,
                                        timeout=RUN_TIMEOUT)
        self.assertEqual(1, result.returncode)
        self.assertEqual("agentcheck: cannot write to standard output: "
                         f"{os.strerror(errno.EFBIG)} ({errno.EFBIG})\n", result.stderr.decode())


# -- stops ----------------------------------------------------------------------------------

def first_variable_only(agent, request):
    """The first variable, then silence."""
    if request.pdu_type == fa.GET_NEXT and request.names() == [PREFIX]:
        return fa.answer_normally(agent, request)
    return None


def stopped_within_the_walk(stop):
    """Runs the console, standard output a file, against an agent that answers only the
    first request, and sends it `stop` once the second comes: by then the first
    variable's line is printed, and sits in the console's buffer. Returns (exit status,
    the file's text, standard error)."""
    with support.TempDir() as tmp, fa.FakeAgent(
            SIMPLE_VARIABLES, script=first_variable_only, community=COMMUNITY.encode()) as agent:
        registry = support.write_registry(tmp.path("registry.reg"), community=COMMUNITY)
        env = support.program_env(registry, trap_port=0, snmp_port=agent.port)
        out_path = tmp.path("out.txt")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([support.program_path("AGENTCHECK")], env=env,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
        try:
            waited = support.wait_for(lambda: len(agent.requests) >= 2, timeout=RUN_TIMEOUT)
            proc.send_signal(stop)
            _, err = proc.communicate(timeout=support.EXIT_TIMEOUT)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate(timeout=support.KILL_TIMEOUT)
        if not waited:
            raise AssertionError("no second request came")
        return proc.returncode, support.read_file(out_path).decode(), err.decode()


class StopTest(unittest.TestCase):
    def test_a_stop_keeps_what_was_printed(self):
        stops = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)
        runs = run_in_parallel({stop: (lambda stop=stop: stopped_within_the_walk(stop))
                                for stop in stops})
        for stop in stops:
            with self.subTest(signal.Signals(stop).name):
                status, output, err = runs[stop]
                self.assertEqual(-stop, status, err)
                self.assertEqual("", err)
                run = Run(output, status)
                self.assertEqual(NO_CONFIGURATION + SETUP + [WALK_BEGIN] + SIMPLE_LINES[:1],
                                 run.main, output)
                self.assertEqual([LISTENING], run.watcher, output)


if __name__ == "__main__":
    support.main(os.environ.get("AGENTCHECK_E2E_ONLY"))
