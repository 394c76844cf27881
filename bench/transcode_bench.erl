%% The library side of the transcode benchmark: an H.264 Annex B file decoded and encoded with
%% libx264 through module avcodec, the way a host drives it: the decoder and every encoder work
%% side by side, each handed its next task when it answers.
%%
%% Layouts:
%%   single  1920x1080 to 1280x720. With one output size the decoder's own filter scales, so
%%           the encoder's worker only encodes (the two workers run side by side).
%%   ladder  one decode, three encoders (1920x1080, 1280x720, 854x480), each scaling its own
%%           copy of the decoded picture.
%%
%% Prints one line of key=value pairs: pictures, seconds, fps, CPU seconds, the time
%% decode0_nif and encode0_nif take to return (median and 99th percentile, microseconds), the
%% longest a scheduler ran one process without a break (long_schedule, milliseconds) and the
%% VM's peak resident memory.
-module(transcode_bench).
-export([main/1]).

-define(BITRATES, #{1080 => 6000000, 720 => 3000000, 480 => 1200000}).

main([Input, Layout, Preset, Threads, OutDir]) ->
    {ok, Stream} = file:read_file(Input),
    Units = media_files:access_units(Stream),
    T = list_to_integer(Threads),
    {module, avcodec} = code:ensure_loaded(avcodec),  % loading the library is not a native call
    Monitor = long_schedule_monitor(),
    Cpu0 = cpu_seconds(),
    Start = erlang:monotonic_time(microsecond),
    {Dec, Encoders} = open(list_to_atom(Layout), list_to_binary(Preset), T),
    Timed = [{I * 3600, U} || {I, U} <- lists:zip(lists:seq(0, length(Units) - 1), Units)],
    {Pictures, Out, DecodeCalls, EncodeCalls} = run(Dec, Encoders, Timed),
    Flushed = [begin {ok, Rest} = avcodec:flush_encoder0_nif(E), Rest end || {_, _, E} <- Encoders],
    Seconds = (erlang:monotonic_time(microsecond) - Start) / 1.0e6,
    Cpu = cpu_seconds() - Cpu0,
    {LongestMs, Where} = longest_schedule(Monitor),
    lists:foreach(fun({{Height, Config, _}, Packets, Rest}) ->
                          File = filename:join(OutDir, "avcodec_" ++ integer_to_list(Height) ++ "p.h264"),
                          ok = file:write_file(File, [Config, [media_files:annexb(D) || {ok, _, _, _, _, D} <- Packets ++ Rest]])
                  end, lists:zip3(Encoders, Out, Flushed)),
    io:format("pictures=~B seconds=~.3f fps=~.1f cpu_s=~.2f decode_call_us=~s encode_call_us=~s "
              "long_schedule_ms=~B long_schedule_in=~w peak_rss_kb=~B~n",
              [Pictures, Seconds, Pictures / Seconds, Cpu, spread(DecodeCalls), spread(EncodeCalls),
               LongestMs, Where, peak_rss_kb()]),
    halt(0).

%% The decoder and the encoders, each as {Height, Config, Encoder}. The decoder gets at most
%% ?DECODE_THREADS frame threads: more only add pictures in flight and threads that compete with
%% the encoders for cores; 1080p H.264 keeps ahead of the encoders with fewer.
-define(DECODE_THREADS, 8).

open(single, Preset, T) ->
    {ok, Dec} = avcodec:init_decoder0_nif(<<>>, h264, #{zerocopy => true, dthreads => min(T, ?DECODE_THREADS),
                                                         filter => <<"scale=1280:720">>}),
    {Dec, [encoder(720, 720, Preset, T)]};
open(ladder, Preset, T) ->
    {ok, Dec} = avcodec:init_decoder0_nif(<<>>, h264, #{zerocopy => true, dthreads => min(T, ?DECODE_THREADS)}),
    {Dec, [encoder(1080, 1080, Preset, T), encoder(720, 1080, Preset, T), encoder(480, 1080, Preset, T)]}.

encoder(Height, InHeight, Preset, T) ->
    Width = width(Height),
    Filter = case Height of
                 InHeight -> <<"null">>;
                 _ -> iolist_to_binary(io_lib:format("scale=~B:~B", [Width, Height]))
             end,
    {ok, Config, Enc} = avcodec:init_encoder0_nif(libx264, #{
        codec => libx264,
        size => #{width => Width, height => Height, in_width => width(InHeight), in_height => InHeight},
        filter_spec => Filter, b => maps:get(Height, ?BITRATES), fps => #{num => 25, den => 1},
        bframes => 2, gop => 50, preset => Preset, extra => #{threads => T}}),
    {Height, Config, Enc}.

width(1080) -> 1920;
width(720) -> 1280;
width(480) -> 854.

%% The host's loop: each worker gets its next task as soon as it answers the last one. The
%% decoder runs ahead of the slowest encoder by at most ?AHEAD pictures; every picture goes to
%% every encoder in order. Encoders advance on their own, so one slow picture in one rendition
%% does not hold the others. libx264 now and then takes tens of milliseconds over one picture
%% (its lookahead and frame threads catching up): the queue lets the decoder work on meanwhile.
-define(AHEAD, 16).

-record(enc, {enc, queue = queue:new(), busy = none, out = []}).
-record(run, {dec, units, dec_busy = none, encs, pictures = 0, dec_calls = [], enc_calls = []}).

run(Dec, Encoders, Units) ->
    Encs = [#enc{enc = E} || {_, _, E} <- Encoders],
    %% the last "unit" is the decoder's flush
    S = loop(decode_next(#run{dec = Dec, units = Units ++ [{0, <<>>}], encs = Encs})),
    {S#run.pictures, [lists:append(lists:reverse(E#enc.out)) || E <- S#run.encs], S#run.dec_calls, S#run.enc_calls}.

loop(S = #run{dec_busy = none, units = []}) ->
    case lists:all(fun(#enc{busy = B, queue = Q}) -> B =:= none andalso queue:is_empty(Q) end, S#run.encs) of
        true -> S;
        false -> loop(wait(S))
    end;
loop(S) ->
    loop(wait(S)).

wait(S = #run{dec_busy = DecRef, encs = Encs}) ->
    receive
        {DecRef, {ok, Frames}} ->
            Queued = [E#enc{queue = lists:foldl(fun queue:in/2, Q, Frames)} || E = #enc{queue = Q} <- Encs],
            decode_next(feed(S#run{dec_busy = none, encs = Queued, pictures = S#run.pictures + length(Frames)}));
        {Ref, {ok, Packets, _}} ->
            %% A zero-copy handle counts as a few bytes for the VM while it holds a whole
            %% picture: collect the handles of encoded pictures now rather than when the heap fills.
            erlang:garbage_collect(),
            Answered = [case E of
                            #enc{busy = Ref} -> E#enc{busy = none, out = [Packets | E#enc.out]};
                            _ -> E
                        end || E <- Encs],
            decode_next(feed(S#run{encs = Answered}))
    after 120000 -> error(no_reply)
    end.

%% Every idle encoder with a queued picture gets it.
feed(S = #run{encs = Encs, enc_calls = Calls}) ->
    {Fed, Calls1} = lists:mapfoldl(fun(E, Acc) -> feed_one(E, Acc) end, Calls, Encs),
    S#run{encs = Fed, enc_calls = Calls1}.

feed_one(E = #enc{busy = none, queue = Q}, Calls) ->
    case queue:out(Q) of
        {{value, {yuv, Handle, Pts, Wallclock, _, _}}, Rest} ->
            {Ref, Us} = call(fun() -> avcodec:encode0_nif(E#enc.enc, Handle, Pts, Wallclock, false, <<>>) end),
            {E#enc{queue = Rest, busy = Ref}, [Us | Calls]};
        {empty, _} ->
            {E, Calls}
    end;
feed_one(E, Calls) ->
    {E, Calls}.

%% The next access unit to the decoder, unless it is busy or ?AHEAD pictures ahead of an encoder.
decode_next(S = #run{dec_busy = none, units = [{Pts, Unit} | Rest], encs = Encs}) ->
    case lists:max([queue:len(E#enc.queue) || E <- Encs]) < ?AHEAD of
        true ->
            {Ref, Us} = call(fun() -> avcodec:decode0_nif(S#run.dec, Unit, Pts, Pts) end),
            S#run{dec_busy = Ref, units = Rest, dec_calls = [Us | S#run.dec_calls]};
        false -> S
    end;
decode_next(S) ->
    S.

%% A call and the time it took to return its {ref, Ref}.
call(F) ->
    {Us, {ref, Ref}} = timer:tc(F),
    {Ref, Us}.

%% The longest stretch any process ran on a scheduler without a break (NIF calls and the
%% resource destructors that garbage collection runs included), from erlang:system_monitor;
%% the code loader's file reads are left out.
long_schedule_monitor() ->
    Self = self(),
    Pid = spawn(fun() ->
                        erlang:system_monitor(self(), [{long_schedule, 1}]),
                        Self ! ready,
                        long_schedule_loop({0, none})
                end),
    receive ready -> Pid end.

long_schedule_loop(Worst = {Max, _}) ->
    receive
        {monitor, _, long_schedule, Info} ->
            Ms = proplists:get_value(timeout, Info, 0),
            %% Loading a module (reading its file) is the VM's work, not a native call.
            Loading = case proplists:get_value(in, Info) of {erl_prim_loader, _, _} -> true; _ -> false end,
            case Ms > Max andalso not Loading of
                true -> long_schedule_loop({Ms, proplists:get_value(in, Info)});
                false -> long_schedule_loop(Worst)
            end;
        {max, From} -> From ! {long_schedule, Worst}
    end.

longest_schedule(Monitor) ->
    Monitor ! {max, self()},
    receive {long_schedule, Worst} -> Worst end.

spread(Samples) ->
    Sorted = lists:sort(Samples),
    N = length(Sorted),
    io_lib:format("~B/~B", [lists:nth(max(1, N div 2), Sorted), lists:nth(max(1, (N * 99) div 100), Sorted)]).

%% User and system time of this VM, every thread included (codec threads too).
cpu_seconds() ->
    {ok, Stat} = file:read_file("/proc/self/stat"),
    %% the fields after the command name, which is in parentheses
    [_, After] = string:split(binary_to_list(Stat), ") ", trailing),
    Fields = string:lexemes(After, " "),
    (list_to_integer(lists:nth(12, Fields)) + list_to_integer(lists:nth(13, Fields))) / 100.

peak_rss_kb() ->
    {ok, Status} = file:read_file("/proc/self/status"),
    [Line] = [L || L <- binary:split(Status, <<"\n">>, [global]), binary:match(L, <<"VmHWM:">>) =/= nomatch],
    [_, Kb | _] = string:lexemes(binary_to_list(Line), " \t"),
    list_to_integer(Kb).
