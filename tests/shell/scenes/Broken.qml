import QtQuick
import Velmora.NoSuchModule

Rectangle {}
