%% Playable elementary-stream files from the packet terms of module avcodec: H.264/HEVC as an
%% Annex B byte stream, AAC as ADTS frames.
-module(media_files).
-export([annexb/1, annexb_stream/2, access_units/1, adts_frame/2, adts_stream/2]).

%% One length-prefixed access unit in Annex B form.
-spec annexb(binary()) -> iolist().
annexb(<<Len:32, Nal:Len/binary, Rest/binary>>) -> [<<0, 0, 0, 1>>, Nal | annexb(Rest)];
annexb(<<>>) -> [].

%% The encoder's Config (its parameter sets, already in Annex B form) and then every access
%% unit of the video packet terms {ok, Kind, Dts, Pts, Wallclock, Data}, in decoding order.
-spec annexb_stream(binary(), [tuple()]) -> iolist().
annexb_stream(Config, Packets) ->
    [Config | [annexb(Data) || {ok, _Kind, _Dts, _Pts, _Wallclock, Data} <- Packets]].

%% An H.264 Annex B byte stream cut into access units, each with 4-byte length prefixes (the
%% form the decoders take). A unit starts at an access-unit delimiter, SEI or parameter set
%% that follows a picture, or at a slice that begins a new picture (first_mb_in_slice 0).
-spec access_units(binary()) -> [binary()].
access_units(Stream) ->
    units(nal_units(Stream), [], false, []).

units([], [], _, Acc) -> lists:reverse(Acc);
units([], Cur, _, Acc) -> lists:reverse([unit(Cur) | Acc]);
units([Nal | Rest], Cur, HasSlice, Acc) ->
    Type = nal_type(Nal),
    Starts = HasSlice andalso (lists:member(Type, [6, 7, 8, 9]) orelse (is_slice(Type) andalso first_slice(Nal))),
    case Starts of
        true -> units(Rest, [Nal], is_slice(Type), [unit(Cur) | Acc]);
        false -> units(Rest, [Nal | Cur], HasSlice orelse is_slice(Type), Acc)
    end.

unit(Nals) -> iolist_to_binary([[<<(byte_size(N)):32>>, N] || N <- lists:reverse(Nals)]).

nal_type(<<_:3, Type:5, _/binary>>) -> Type;
nal_type(<<>>) -> 0.

is_slice(Type) -> Type =:= 1 orelse Type =:= 5.

%% first_mb_in_slice is ue(v): a leading 1 bit codes 0.
first_slice(<<_, 1:1, _/bitstring>>) -> true;
first_slice(_) -> false.

%% NAL units between start codes; the zero byte of a 4-byte start code (and any trailing
%% zero stuffing) is not part of the unit before it.
nal_units(Stream) ->
    Starts = [Pos + Len || {Pos, Len} <- binary:matches(Stream, <<0, 0, 1>>)],
    Ends = [S - 3 || S <- tl(Starts)] ++ [byte_size(Stream)],
    [trim_trailing_zeros(binary:part(Stream, S, E - S)) || {S, E} <- lists:zip(Starts, Ends), E > S].

trim_trailing_zeros(Nal) ->
    Size = byte_size(Nal),
    case Nal of
        <<Head:(Size - 1)/binary, 0>> -> trim_trailing_zeros(Head);
        _ -> Nal
    end.

%% One raw AAC frame behind its 7-byte ADTS header; Config is the AudioSpecificConfig.
-spec adts_frame(binary(), binary()) -> iolist().
adts_frame(<<ObjectType:5, FreqIndex:4, Channels:4, _/bitstring>>, Data) ->
    Length = byte_size(Data) + 7,
    Header = <<16#FFF:12, 0:1, 0:2, 1:1, (ObjectType - 1):2, FreqIndex:4, 0:1, Channels:3,
               0:4, Length:13, 16#7FF:11, 0:2>>,
    [Header, Data].

%% Every audio packet term {Dts, Data} as an ADTS frame.
-spec adts_stream(binary(), [{integer(), binary()}]) -> iolist().
adts_stream(Config, Packets) -> [adts_frame(Config, Data) || {_Dts, Data} <- Packets].
