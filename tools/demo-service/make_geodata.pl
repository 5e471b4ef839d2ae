#!/usr/bin/perl
# Writes the demo's small geo databases: a country database and an AS database covering a
# few well-known networks, loopback and the private ranges.
#   make_geodata.pl <dir>
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($dir) = @ARGV;
die "usage: $0 <dir>\n" unless $dir;
mkdir $dir unless -d $dir;

my %types = (
  country => 'map',
  registered_country => 'map',
  names => 'map',
  iso_code => 'utf8_string',
  geoname_id => 'uint32',
  autonomous_system_number => 'uint32',
  autonomous_system_organization => 'utf8_string',
);

sub tree {
  my ($type, $description) = @_;
  return MaxMind::DB::Writer::Tree->new(
    ip_version => 6,
    record_size => 24,
    database_type => $type,
    languages => ['en', 'zh-CN'],
    description => { en => $description },
    map_key_type_callback => sub { $types{ $_[0] } // 'utf8_string' },
    remove_reserved_networks => 0,
  );
}

sub save {
  my ($tree, $name) = @_;
  my $path = "$dir/$name";
  open my $fh, '>:raw', "$path.tmp" or die "open $path.tmp: $!";
  $tree->write_tree($fh);
  close $fh or die "close $path.tmp: $!";
  rename "$path.tmp", $path or die "rename $path: $!";
}

my %countries = (
  CN => ['China', '中国', 1814991],
  HK => ['Hong Kong', '香港', 1819730],
  JP => ['Japan', '日本', 1861060],
  SG => ['Singapore', '新加坡', 1880251],
  US => ['United States', '美国', 6252001],
  TW => ['Taiwan', '台湾', 1668284],
);
my @country_networks = (
  ['1.0.1.0/24', 'CN'], ['1.0.2.0/23', 'CN'], ['36.96.0.0/11', 'CN'], ['114.114.114.0/24', 'CN'],
  ['119.29.29.0/24', 'CN'], ['180.76.0.0/16', 'CN'], ['220.181.0.0/16', 'CN'], ['223.5.5.0/24', 'CN'],
  ['223.6.6.0/24', 'CN'], ['240e::/20', 'CN'],
  ['1.1.1.0/24', 'US'], ['8.8.8.0/24', 'US'], ['142.250.0.0/15', 'US'], ['2001:4860::/32', 'US'],
  ['43.252.0.0/16', 'HK'], ['103.4.0.0/16', 'JP'], ['133.0.0.0/8', 'JP'], ['13.228.0.0/15', 'SG'],
  ['1.160.0.0/12', 'TW'],
);
my $country = tree('Velmora-Demo-Country', 'Velmora demo country database');
for my $n (@country_networks) {
  my ($network, $code) = @$n;
  my ($en, $zh, $id) = @{ $countries{$code} };
  my $record = { geoname_id => $id, iso_code => $code, names => { en => $en, 'zh-CN' => $zh } };
  $country->insert_network($network, { country => $record, registered_country => $record });
}
save($country, 'country.mmdb');

my @asn_networks = (
  ['1.1.1.0/24', 13335, 'CLOUDFLARENET'], ['8.8.8.0/24', 15169, 'GOOGLE'],
  ['142.250.0.0/15', 15169, 'GOOGLE'], ['114.114.114.0/24', 21859, 'Nanjing Xinfeng Information Technologies'],
  ['223.5.5.0/24', 37963, 'Hangzhou Alibaba Advertising Co.,Ltd.'], ['119.29.29.0/24', 132203, 'Tencent Building, Kejizhongyi Avenue'],
  ['220.181.0.0/16', 23724, 'IDC, China Telecommunications Corporation'],
);
my $asn = tree('Velmora-Demo-ASN', 'Velmora demo AS database');
for my $n (@asn_networks) {
  my ($network, $number, $org) = @$n;
  $asn->insert_network($network, { autonomous_system_number => $number, autonomous_system_organization => $org });
}
save($asn, 'asn.mmdb');
